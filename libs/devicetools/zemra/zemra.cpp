/*
 * Builds the requests for the device's CGIs and turns their answers into records or errors.
 * Parameter calls go through ParamGet and judge a plain text body, while the JSON APIs share
 * JSONRPCPost, which wraps the request and hands back the answer's "data". The record functions
 * then list member names beside pointers to their fields and let ReadAll fill them. Each step
 * returns at the first failure, so a caller never gets a half-filled record.
 */
#include "devicetools/zemra/zemra.h"

#include <fmt/format.h>

#include <cctype>

#include "base/text/text.h"
#include "devicetools/zemra/json.h"
#include "httpclient/url.h"

namespace devicetools::zemra {
namespace {

using detail::json;
using OrderedJSON = nlohmann::ordered_json;

constexpr std::string_view kParamCGI = "/tarn-cgi/param.cgi";
constexpr std::string_view kBasicDeviceInfoCGI = "/tarn-cgi/basicdeviceinfo.cgi";
constexpr std::string_view kNTPCGI = "/tarn-cgi/ntp.cgi";
constexpr std::string_view kTimeCGI = "/tarn-cgi/time.cgi";
constexpr std::string_view kDynamicOverlayCGI = "/tarn-cgi/dynamicoverlay/dynamicoverlay.cgi";
// Sent as "apiVersion" by each JSON API call below.
constexpr std::string_view kAPIVersion = "1.0";

// Success means only that the exchange worked. The CGI can report its own errors as text in a
// normal answer, so callers have to check the body with ParamLineIndicatesError.
errors::Result<std::string> ParamGet(Context ctx, const fetch::Client& c,
                                     const http::client::Values& query) {
  auto r = c.Fetch(std::move(ctx), fmt::format("{}?{}", kParamCGI, query.Encode()), "GET");
  if (!r) return tl::unexpected(r.error());
  return std::move(r->Body);
}

// One call of a JSON API; the unparsed "data" of the answer.
errors::Result<json> JSONRPCPost(Context ctx, const fetch::Client& c, std::string_view path,
                                 std::string_view method, std::string_view api_version,
                                 const std::optional<OrderedJSON>& params) {
  // The ordered type writes members in the order they are set here, which keeps the request text
  // predictable; the plain json type would sort them by name.
  OrderedJSON req;
  req["apiVersion"] = api_version;
  req["context"] = "fleetkit";
  req["method"] = method;
  // No params leaves the member out altogether, while an empty object is sent as "params":{}.
  // Callers choose between the two.
  if (params) req["params"] = *params;
  auto r = c.Post(std::move(ctx), path, "application/json", req.dump());
  if (!r) return tl::unexpected(r.error());
  auto body = detail::Parse(r->Body);
  if (!body) return tl::unexpected(body.error());
  if (auto st = detail::ExpectObject(*body, "a JSON API answer"); !st) {
    return tl::unexpected(st.error());
  }
  // A body of plain null passes the check above but has no members to search. It skips this block
  // and ends as "empty response data".
  if (body->is_object()) {
    // The error is looked at before the data, so an answer with both is a failure. An error of
    // null counts as none.
    auto err = body->find("error");
    if (err != body->end() && !err->is_null()) {
      if (auto st = detail::ExpectObject(*err, "the answer's error"); !st) {
        return tl::unexpected(st.error());
      }
      // A code or message missing from the error keeps these defaults, so an empty error object
      // still fails, with code 0 and an empty quoted text.
      int code = 0;
      std::string message;
      if (auto st = detail::Read(*err, "code", code); !st) return tl::unexpected(st.error());
      if (auto st = detail::Read(*err, "message", message); !st) {
        return tl::unexpected(st.error());
      }
      return errors::Failf("response code: {}, message: {}", code, text::Quote(message));
    }
    // Only an absent "data" is a failure. A null one is returned as it is, and the readers take it
    // as an empty record.
    auto data = body->find("data");
    if (data != body->end()) return *data;
  }
  return errors::Fail("empty response data");
}

// Fills the fields in list order and stops at the first member of a wrong type. Fields before it
// are already written by then, so callers drop the record on failure.
template <class F>
errors::Status ReadAll(const json& obj, F&& reads) {
  for (auto& [name, field] : reads) {
    if (auto st = detail::Read(obj, name, *field); !st) return st;
  }
  return {};
}

using TextFields = std::vector<std::pair<const char*, std::string*>>;

errors::Status ReadPropertyList(const json& data, const TextFields& fields) {
  if (auto st = detail::ExpectObject(data, "the properties answer"); !st) return st;
  // Null data and a missing list both become a null value here, which reads as an empty list and
  // leaves the fields blank. The contains check has to come first, because looking up an absent
  // key in a const json is undefined.
  const json list =
      data.is_object() && data.contains("propertyList") ? data["propertyList"] : json();
  if (auto st = detail::ExpectObject(list, "the property list"); !st) return st;
  return ReadAll(list, fields);
}

// The key says what the number refers to: "camera" when adding an overlay, "identity" when
// changing one. The text is sent even when empty. The other members are left out when empty or 0,
// so a caller can't send a blank colour or a font size of 0.
OrderedJSON TextOverlayParams(const char* key, int value, const TextOverlayFields& f) {
  OrderedJSON p;
  p[key] = value;
  p["text"] = f.Text;
  if (!f.TextColor.empty()) p["textColor"] = f.TextColor;
  if (!f.TextBGColor.empty()) p["textBGColor"] = f.TextBGColor;
  if (!f.TextOLColor.empty()) p["textOLColor"] = f.TextOLColor;
  if (!f.Position.empty()) p["position"] = f.Position;
  if (f.FontSize != 0) p["fontSize"] = f.FontSize;
  return p;
}

}  // namespace

bool ParamLineIndicatesError(std::string_view body) {
  std::string lower(body);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The "#" must be the very first character. "#Update FAILED" is an error, while "error: but no
  // marker" and "# all is well" are not. The empty check protects front().
  return !lower.empty() && lower.front() == '#' &&
         (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos);
}

// Asks for a single parameter and expects one "<group>=<value>" line back. With several lines the
// first name is compared and the later lines stay inside the value, so group should name one
// parameter and not a whole branch.
errors::Result<std::string> ParamListValue(Context ctx, const fetch::Client& c,
                                           std::string_view group) {
  http::client::Values q;
  q.Set("action", "list");
  q.Set("group", std::string(group));
  auto body = ParamGet(std::move(ctx), c, q);
  if (!body) return tl::unexpected(body.error());
  // This runs before the line is split. Otherwise a device error without "=" would be reported as
  // "missing separator" and its own text lost.
  if (ParamLineIndicatesError(*body)) return errors::Fail(*body);
  std::string_view trimmed = text::TrimSpace(*body);
  // The split is at the first "=", so the value may contain more of them:
  // "Properties.Image.Format=a=b" gives "a=b".
  size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return errors::Fail("missing separator");
  // The name has to match exactly. A device that answers with "root." in front fails here, with
  // its whole body as the message.
  if (trimmed.substr(0, eq) != group) return errors::Fail(*body);
  // The value is copied because trimmed only points into body, which ends with this function.
  return std::string(trimmed.substr(eq + 1));
}

errors::Status ParamUpdate(Context ctx, const fetch::Client& c,
                           const std::map<std::string, std::string>& params) {
  http::client::Values q;
  q.Set("action", "update");
  // Names and values are passed in raw; Encode escapes them when ParamGet builds the query, so
  // callers must not escape them first.
  for (const auto& [name, value] : params) q.Set(name, value);
  auto body = ParamGet(std::move(ctx), c, q);
  if (!body) return tl::unexpected(body.error());
  if (ParamLineIndicatesError(*body)) return errors::Fail(*body);
  return {};
}

// This CGI is a plain GET without the JSON API envelope, so the answer is parsed here and has no
// "error" or "data" member to look for.
errors::Result<BrandInfo> GetBrandInfo(Context ctx, const fetch::Client& c) {
  auto r = c.Fetch(std::move(ctx), "/tarn-cgi/prod_brand_info/getbrand.cgi", "GET");
  if (!r) return tl::unexpected(r.error());
  auto body = detail::Parse(r->Body);
  if (!body) return tl::unexpected(body.error());
  if (auto st = detail::ExpectObject(*body, "the brand answer"); !st) {
    return tl::unexpected(st.error());
  }
  // The outer "Brand" is an object that holds a text also named "Brand". If the object is missing,
  // the result is an empty BrandInfo and no error, so callers have to look at the fields.
  const json brand = body->is_object() && body->contains("Brand") ? (*body)["Brand"] : json();
  if (auto st = detail::ExpectObject(brand, "the brand"); !st) return tl::unexpected(st.error());
  BrandInfo b;
  TextFields fields = {{"Brand", &b.Brand},
                       {"ProdFullName", &b.ProdFullName},
                       {"ProdShortName", &b.ProdShortName},
                       {"ProdNbr", &b.ProdNbr},
                       {"ProdType", &b.ProdType}};
  if (auto st = ReadAll(brand, fields); !st) return tl::unexpected(st.error());
  return b;
}

errors::Result<GetAllUnrestrictedPropertiesData> GetAllUnrestrictedProperties(
    Context ctx, const fetch::Client& c) {
  auto data = JSONRPCPost(std::move(ctx), c, kBasicDeviceInfoCGI, "getAllUnrestrictedProperties",
                          kAPIVersion, std::nullopt);
  if (!data) return tl::unexpected(data.error());
  GetAllUnrestrictedPropertiesData d;
  auto& p = d.PropertyList;
  // The table below points into d, so d must stay in place until ReadPropertyList has filled it.
  TextFields fields = {{"Brand", &p.Brand},
                       {"BuildDate", &p.BuildDate},
                       {"HardwareID", &p.HardwareID},
                       {"ProdFullName", &p.ProdFullName},
                       {"ProdNbr", &p.ProdNbr},
                       {"ProdShortName", &p.ProdShortName},
                       {"ProdType", &p.ProdType},
                       {"ProdVariant", &p.ProdVariant},
                       {"SerialNumber", &p.SerialNumber},
                       {"Version", &p.Version},
                       {"WebURL", &p.WebURL}};
  if (auto st = ReadPropertyList(*data, fields); !st) return tl::unexpected(st.error());
  return d;
}

// Works like the unrestricted call under another method name and reads three members more:
// Architecture, Soc and SocSerialNumber.
errors::Result<GetAllPropertiesData> GetAllProperties(Context ctx, const fetch::Client& c) {
  auto data = JSONRPCPost(std::move(ctx), c, kBasicDeviceInfoCGI, "getAllProperties", kAPIVersion,
                          std::nullopt);
  if (!data) return tl::unexpected(data.error());
  GetAllPropertiesData d;
  auto& p = d.PropertyList;
  TextFields fields = {{"Architecture", &p.Architecture},
                       {"Brand", &p.Brand},
                       {"BuildDate", &p.BuildDate},
                       {"HardwareID", &p.HardwareID},
                       {"ProdFullName", &p.ProdFullName},
                       {"ProdNbr", &p.ProdNbr},
                       {"ProdShortName", &p.ProdShortName},
                       {"ProdType", &p.ProdType},
                       {"ProdVariant", &p.ProdVariant},
                       {"SerialNumber", &p.SerialNumber},
                       {"Soc", &p.Soc},
                       {"SocSerialNumber", &p.SocSerialNumber},
                       {"Version", &p.Version},
                       {"WebURL", &p.WebURL}};
  if (auto st = ReadPropertyList(*data, fields); !st) return tl::unexpected(st.error());
  return d;
}

// The size goes to the device unchecked, 80 and 60 as "80x60", and a size it refuses comes back as
// an exchange failure. The result holds raw image bytes and can contain zeros, so use its length
// and not a C string.
errors::Result<std::string> GetJPEGImage(Context ctx, const fetch::Client& c, int width,
                                         int height) {
  http::client::Values q;
  q.Set("resolution", fmt::format("{}x{}", width, height));
  auto r = c.Fetch(std::move(ctx), fmt::format("/tarn-cgi/jpg/image.cgi?{}", q.Encode()), "GET");
  if (!r) return tl::unexpected(r.error());
  return std::move(r->Body);
}

errors::Status SetNTPClientConfig(Context ctx, const fetch::Client& c, bool enabled,
                                  bool nts_enabled, const std::string& servers_source,
                                  const std::vector<std::string>& ntske_servers,
                                  const std::vector<std::string>& static_servers) {
  OrderedJSON p;
  // Both switches are sent every time, even when false. The source and the lists are sent only
  // when filled, so an empty list means "not mentioned" and can't be used to ask for an empty one.
  p["enabled"] = enabled;
  p["NTSEnabled"] = nts_enabled;
  if (!servers_source.empty()) p["serversSource"] = servers_source;
  if (!ntske_servers.empty()) p["staticNTSKEServers"] = ntske_servers;
  if (!static_servers.empty()) p["staticServers"] = static_servers;
  auto data = JSONRPCPost(std::move(ctx), c, kNTPCGI, "setNTPClientConfiguration", kAPIVersion, p);
  // The content of "data" is not used, but it must be there: an answer without it fails as "empty
  // response data".
  if (!data) return tl::unexpected(data.error());
  return {};
}

errors::Status SetTimeZone(Context ctx, const fetch::Client& c, const std::string& zone) {
  OrderedJSON p;
  p["timeZone"] = zone;
  auto data = JSONRPCPost(std::move(ctx), c, kTimeCGI, "setTimeZone", kAPIVersion, p);
  if (!data) return tl::unexpected(data.error());
  if (auto st = detail::ExpectObject(*data, "the time zone answer"); !st) return st;
  std::string answered;
  // The read only checks that the answered zone, if present, is text. It is not compared with the
  // zone that was asked for.
  return detail::Read(*data, "timeZone", answered);
}

errors::Result<std::vector<DynamicoverlayText>> DynamicoverlayList(Context ctx,
                                                                   const fetch::Client& c) {
  // The list call takes no arguments but sends an empty params object, unlike the property calls,
  // which leave params out.
  auto data = JSONRPCPost(std::move(ctx), c, kDynamicOverlayCGI, "list", kAPIVersion,
                          OrderedJSON::object());
  if (!data) return tl::unexpected(data.error());
  if (auto st = detail::ExpectObject(*data, "the overlay list"); !st) {
    return tl::unexpected(st.error());
  }
  std::vector<DynamicoverlayText> out;
  // Null data, a missing list and a null list all mean no overlays and give an empty result, not
  // an error.
  if (!data->is_object() || !data->contains("textOverlays") || (*data)["textOverlays"].is_null()) {
    return out;
  }
  const json& list = (*data)["textOverlays"];
  if (!list.is_array()) {
    return errors::Failf("member \"textOverlays\": want a list, got {}", list.type_name());
  }
  for (const json& item : list) {
    if (auto st = detail::ExpectObject(item, "a text overlay"); !st) {
      return tl::unexpected(st.error());
    }
    // A new record for each item matters, because Read leaves a field untouched when its member is
    // absent. A reused one would carry values over from the item before.
    DynamicoverlayText o;
    // The pairs are copied, but each holds a pointer, so the reads still write into o.
    for (auto [name, field] : std::vector<std::pair<const char*, int*>>{
             {"camera", &o.Camera}, {"identity", &o.Identity}, {"fontSize", &o.FontSize}}) {
      if (auto st = detail::Read(item, name, *field); !st) return tl::unexpected(st.error());
    }
    TextFields texts = {{"text", &o.Text},
                        {"textColor", &o.TextColor},
                        {"textBGColor", &o.TextBGColor},
                        {"textOLColor", &o.TextOLColor},
                        {"position", &o.Position}};
    if (auto st = ReadAll(item, texts); !st) return tl::unexpected(st.error());
    out.push_back(std::move(o));
  }
  return out;
}

// Nothing from the answer is handed back. A caller that needs the new overlay's identity for
// DynamicoverlaySetText has to look it up with DynamicoverlayList.
errors::Status DynamicoverlayAddText(Context ctx, const fetch::Client& c, int camera,
                                     const TextOverlayFields& fields) {
  auto data = JSONRPCPost(std::move(ctx), c, kDynamicOverlayCGI, "addText", kAPIVersion,
                          TextOverlayParams("camera", camera, fields));
  if (!data) return tl::unexpected(data.error());
  return {};
}

// The identity must be one the device knows. If not, the device answers with an error object,
// which comes back as "response code: ..." from JSONRPCPost.
errors::Status DynamicoverlaySetText(Context ctx, const fetch::Client& c, int identity,
                                     const TextOverlayFields& fields) {
  auto data = JSONRPCPost(std::move(ctx), c, kDynamicOverlayCGI, "setText", kAPIVersion,
                          TextOverlayParams("identity", identity, fields));
  if (!data) return tl::unexpected(data.error());
  return {};
}

}  // namespace devicetools::zemra
