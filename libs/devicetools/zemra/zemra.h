// The device API calls of the device-operations library: parameter reads and writes over the
// legacy parameter CGI, the brand CGI, and the device's JSON APIs (basic device information,
// NTP, time zone, dynamic text overlays) through one request envelope. Each function sends
// one request with the given Client (base URL, credentials, default headers).
//
// Exchange failures come back with the Client's error kinds unchanged; the functions add only
// "response code: <code>, message: <quoted message>", "empty response data",
// "missing separator", the device's own parameter-CGI text, and JSON parse failures.
//
// Plain functions; as thread-safe as the Client passed in.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "devicetools/fetch/client.h"

namespace devicetools::zemra {

using fetch::Context;

// --- answer records (members not listed are ignored; missing ones are empty) ---

struct UnrestrictedPropertyList {
  std::string Brand, BuildDate, HardwareID, ProdFullName, ProdNbr, ProdShortName, ProdType,
      ProdVariant, SerialNumber, Version, WebURL;
};
struct GetAllUnrestrictedPropertiesData {
  UnrestrictedPropertyList PropertyList;
};

struct Properties {
  std::string Architecture, Brand, BuildDate, HardwareID, ProdFullName, ProdNbr, ProdShortName,
      ProdType, ProdVariant, SerialNumber, Soc, SocSerialNumber, Version, WebURL;
};
struct GetAllPropertiesData {
  Properties PropertyList;
};

struct BrandInfo {
  std::string Brand, ProdFullName, ProdShortName, ProdNbr, ProdType;
};

struct DynamicoverlayText {
  int Camera = 0;
  int Identity = 0;
  std::string Text, TextColor, TextBGColor, TextOLColor, Position;
  int FontSize = 0;
};

// The members of a text overlay call; empty texts and a font size of 0 are left out.
struct TextOverlayFields {
  std::string Text;
  std::string TextColor;
  std::string TextBGColor;
  std::string TextOLColor;
  std::string Position;
  int FontSize = 0;
};

// --- parameter CGI ---

// GET tarn-cgi/param.cgi?action=list&group=<group>: the value after "<group>=".
errors::Result<std::string> ParamListValue(Context ctx, const fetch::Client& c,
                                           std::string_view group);
// GET tarn-cgi/param.cgi?action=update&<name>=<value>... (names in ascending order).
errors::Status ParamUpdate(Context ctx, const fetch::Client& c,
                           const std::map<std::string, std::string>& params);
// Lower-cased, the body begins with "#" and has "error" or "failed" in it.
bool ParamLineIndicatesError(std::string_view body);

// --- brand and basic device information ---

errors::Result<BrandInfo> GetBrandInfo(Context ctx, const fetch::Client& c);
errors::Result<GetAllUnrestrictedPropertiesData> GetAllUnrestrictedProperties(
    Context ctx, const fetch::Client& c);
errors::Result<GetAllPropertiesData> GetAllProperties(Context ctx, const fetch::Client& c);

// --- images ---

// GET tarn-cgi/jpg/image.cgi?resolution=<width>x<height>: the body.
errors::Result<std::string> GetJPEGImage(Context ctx, const fetch::Client& c, int width,
                                         int height);

// --- NTP, time zone, dynamic overlays (JSON API, version "1.0") ---

errors::Status SetNTPClientConfig(Context ctx, const fetch::Client& c, bool enabled,
                                  bool nts_enabled, const std::string& servers_source,
                                  const std::vector<std::string>& ntske_servers,
                                  const std::vector<std::string>& static_servers);
errors::Status SetTimeZone(Context ctx, const fetch::Client& c, const std::string& zone);
errors::Result<std::vector<DynamicoverlayText>> DynamicoverlayList(Context ctx,
                                                                   const fetch::Client& c);
errors::Status DynamicoverlayAddText(Context ctx, const fetch::Client& c, int camera,
                                     const TextOverlayFields& fields);
errors::Status DynamicoverlaySetText(Context ctx, const fetch::Client& c, int identity,
                                     const TextOverlayFields& fields);

}  // namespace devicetools::zemra
