/*
 * Asks a device for a core dump and for the facts that go with it, through a RequestPerformer.
 * TargetAdapter is the way in: it streams the long poll to the caller's sink, and gets metadata
 * from GetPropertyList and flags from FeatureFlagCGIItems. GetPropertyList tries two readers in
 * turn and judges them by the returned Status and by Meta, which carries the HTTP code and any
 * parse error. An unwelcome HTTP code is therefore data at that level, and becomes an error in the
 * adapter. The firmware rules and the file-name parser work on text alone and contact no device.
 */
#include "metrics/corecollector/target.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "metrics/device/device.h"

namespace metrics::deviceproperties {

namespace {

using json = nlohmann::json;

// The slash before the path comes from the format, so path must start without one, as the path
// constants do.
std::string URL(const workunit::WorkUnit& u, const char* path) {
  return fmt::format("{}://{}/{}", u.GetRequestScheme(), u.GetAddress(), path);
}

// A string member, "" when absent or null; another type is a decoding error.
std::string Str(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  // Throws on a value that is not a string, so call this where a json exception is caught, as
  // BasicDeviceInfoItems does.
  return it->get<std::string>();
}

// The "error" member of a device's JSON answer, if any.
std::optional<errors::Error> DeviceError(const json& j) {
  auto it = j.find("error");
  if (it == j.end() || it->is_null()) return std::nullopt;
  // A missing or null code becomes 0. With code 7 and message "busy" the text is "Device Error:
  // busy with code: 7".
  int code = it->contains("code") && !(*it)["code"].is_null() ? (*it)["code"].get<int>() : 0;
  return errors::Error(fmt::format("Device Error: {} with code: {}", Str(*it, "message"), code));
}

// A failed Status means the exchange itself failed. A 200 whose body does not parse still returns
// Ok with the reason in Meta.E, and GetPropertyList takes that as a sign to try the next reader.
errors::Status ParamCGIItems(std::stop_token stop, listener::RequestPerformer& p,
                             const workunit::WorkUnit& u, PropertyList& out,
                             std::chrono::milliseconds timeout) {
  auto r = p.Perform(stop, "GET", u, "", URL(u, kParamPath), std::nullopt, timeout);
  if (!r) return errors::Wrap(r.error(), "Failed to perform request");
  out.Meta.ResponseCode = r->status_code;
  if (r->status_code == 200) {
    if (auto st = ReaderToPropertyList(r->body, out); !st) out.Meta.E = st.error();
  } else if (r->status_code == 404) {
    // Kept for DeviceFound, which needs the text to tell an unreachable device from one that lacks
    // this path.
    out.Meta.Body = r->body;
  }
  return errors::Ok();
}

// In contrast to ParamCGIItems, a 200 answer that cannot be used gives a failed Status as well as
// Meta.E. As the last reader in the list, it thereby passes its reason on to the caller of
// GetPropertyList.
errors::Status BasicDeviceInfoItems(std::stop_token stop, listener::RequestPerformer& p,
                                    const workunit::WorkUnit& u, PropertyList& out,
                                    std::chrono::milliseconds timeout) {
  auto r = p.Perform(stop, "POST", u, "application/json", URL(u, kBasicDeviceInfoPath),
                     R"({"apiVersion":"1.0","method":"getAllProperties"})", timeout);
  if (!r) return errors::Fail(r.error());
  out.Meta.ResponseCode = r->status_code;
  if (r->status_code == 404) {
    out.Meta.Body = r->body;
    return errors::Ok();
  }
  // Other codes are left in Meta for the caller to judge.
  if (r->status_code != 200) return errors::Ok();
  auto fail = [&](errors::Error e) {
    out.Meta.E = e;
    return errors::Fail(std::move(e));
  };
  try {
    auto j = json::parse(r->body);
    if (auto e = DeviceError(j)) return fail(*e);
    // Starts as an empty object, so an answer without data or propertyList leaves the fields empty
    // instead of failing.
    json props = json::object();
    if (auto d = j.find("data"); d != j.end() && d->is_object()) {
      if (auto pl = d->find("propertyList"); pl != d->end() && !pl->is_null()) props = *pl;
    }
    out.Arch = Str(props, "Architecture");
    out.Product = Str(props, "ProdNbr");
    out.ReleaseString = Str(props, "Version");
    out.SerialNumber = Str(props, "SerialNumber");
    out.HardwareID = Str(props, "HardwareID");
    out.EmbSDKVersion = Str(props, "EmbSDKVersion");
  } catch (const std::exception& e) {
    return fail(errors::Error(e.what()));
  }
  // Asked for its status alone. A 200 puts "2.0" over whatever EmbSDKVersion the properties gave,
  // another status leaves that value, and a failed exchange fails the whole reader.
  auto apps = p.Perform(stop, "GET", u, "", URL(u, kApplicationListPath), std::nullopt, timeout);
  if (!apps) return fail(apps.error());
  if (apps->status_code == 200) out.EmbSDKVersion = "2.0";
  return errors::Ok();
}

}  // namespace

// A 404 with neither text counts as found, so GetPropertyList goes on to the next reader when a
// device merely lacks the parameter list.
bool DeviceFound(const Metadata& m) {
  if (m.ResponseCode != 404) return true;
  return m.Body.find("While doing ZEMRA - Could not locate agent for device in DB") ==
             std::string::npos &&
         m.Body.find("Agent for device is not connected") == std::string::npos;
}

// Writes fields as the lines come, so after a failure out may hold some of the values. Blank lines
// are skipped and not counted.
errors::Status ReaderToPropertyList(std::string_view body, PropertyList& out) {
  static const std::pair<const char*, std::string PropertyList::*> kFields[] = {
      {"root.Properties.System.Architecture=", &PropertyList::Arch},
      {"root.Properties.System.SerialNumber=", &PropertyList::SerialNumber},
      {"root.Brand.ProdNbr=", &PropertyList::Product},
      {"root.Properties.Firmware.Version=", &PropertyList::ReleaseString},
      {"root.Properties.EmbeddedDevelopment.Version=", &PropertyList::EmbSDKVersion},
      {"root.Properties.System.HardwareID=", &PropertyList::HardwareID},
  };
  int lines = 0;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string line(text::TrimSpace(body.substr(0, nl)));
    // A last line without a newline takes the rest of the body, which ends the loop.
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (line.empty()) continue;
    // Measured after trimming; a line of exactly 65536 bytes still passes.
    if (line.size() > 64 * 1024) return errors::Fail("bufio.Scanner: token too long");
    // Exactly one equals sign is allowed, so "root.Brand.ProdNbr=a=b" fails the list rather than
    // being cut at either sign.
    auto eq = line.find('=');
    if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos)
      return errors::Failf("Unexpected line received: '{}'", line);
    bool known = false;
    for (const auto& [prefix, field] : kFields) {
      if (line.starts_with(prefix)) {
        // The prefixes end in the line's one equals sign, so eq is the last character of the
        // prefix: "root.Brand.ProdNbr=X" stores "X".
        out.*field = line.substr(eq + 1);
        known = true;
        break;
      }
    }
    if (!known) return errors::Failf("unexpected data received: '{}'", line);
    lines++;
  }
  // The request names six parameters, so another number of accepted lines is an error even though
  // each line parsed.
  if (lines != 6) return errors::Fail("unexpected number of lines in response");
  return errors::Ok();
}

// Ok does not mean that the list is filled. If both readers answer 401 the result is Ok with
// ResponseCode 401, so a caller has to look at Meta as well.
errors::Status GetPropertyList(std::stop_token stop, listener::RequestPerformer& p,
                               const workunit::WorkUnit& unit, PropertyList& out,
                               std::chrono::milliseconds timeout) {
  using Reader =
      errors::Status (*)(std::stop_token, listener::RequestPerformer&, const workunit::WorkUnit&,
                         PropertyList&, std::chrono::milliseconds);
  static constexpr Reader kReaders[] = {ParamCGIItems, BasicDeviceInfoItems};
  errors::Status last;
  for (auto reader : kReaders) {
    // A new list for each reader keeps values left by a half-parsed first answer from mixing with
    // those of the second.
    PropertyList pl;
    auto st = reader(stop, p, unit, pl, timeout);
    // Copied before the outcome is judged, so out shows the latest attempt on failure too.
    out = pl;
    if (!st) {
      // serviceInternalError: the cause's own text.
      last = errors::Fail(st.error());
      continue;
    }
    // Clears the failure of an earlier reader: once a later exchange works, its status code is
    // what counts.
    last = errors::Ok();
    if (!DeviceFound(pl.Meta)) return errors::Fail(TargetNotFound);
    if (pl.Meta.ResponseCode == 200 && !pl.Meta.E) return errors::Ok();
  }
  return last;
}

}  // namespace metrics::deviceproperties

namespace metrics::corefile {

namespace {

// Compares version parts as numbers, so "10.9" is below "10.10". The feature argument changes
// nothing but the wording of the error.
errors::Result<bool> AtLeast(const std::string& firmware, const char* minimum, bool feature) {
  auto v = device::ParseSemVer(firmware);
  if (!v) {
    if (feature) return errors::Wrap(v.error(), "Could not convert the firmwareVersion");
    return errors::Wrap(v.error(), "Could not convert the firmware version");
  }
  // The minimum is dereferenced without a check, so it must be text that ParseSemVer accepts.
  return device::Compare(*v, *device::ParseSemVer(minimum)) >= 0;
}

}  // namespace

errors::Result<bool> CheckFirmwareHasFeatureFlag(const std::string& firmware) {
  return AtLeast(firmware, "10.10", true);
}

errors::Result<bool> FirmwareHasCorefileID(const std::string& firmware) {
  return AtLeast(firmware, "11.1.9", false);
}

errors::Result<std::string> ParseOutCorefileID(const std::string& content_disposition) {
  // Matches anywhere in the header, with or without quotes, and takes the run up to a quote,
  // semicolon or space: filename="core_123.tgz"; size=10 gives core_123.tgz. The name needs at
  // least one character, so an empty pair of quotes does not match.
  static const RE2 kPattern(R"re(filename="?([^";\s]+)"?;?)re");
  std::string name;
  if (!RE2::PartialMatch(content_disposition, kPattern, &name))
    return errors::Failf("no filename found in content-disposition: {}", content_disposition);
  return name;
}

errors::Result<std::string> GetFeatureDiff(std::string_view body) {
  using json = nlohmann::json;
  std::string out;
  try {
    auto j = json::parse(body);
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
      int code = it->contains("code") && !(*it)["code"].is_null() ? (*it)["code"].get<int>() : 0;
      std::string msg = it->contains("message") && !(*it)["message"].is_null()
                            ? (*it)["message"].get<std::string>()
                            : "";
      // Leaves without the "Could not decode" text, which is kept for json exceptions.
      return errors::Failf("Device Error: {} with code: {}", msg, code);
    }
    const json* flags = nullptr;
    if (auto d = j.find("data"); d != j.end() && d->is_object()) {
      for (auto it = d->begin(); it != d->end(); ++it) {
        // Compared in lower case, so both "flags" and "Flags" are accepted.
        if (text::ToLower(it.key()) == "flags") {
          flags = &it.value();
          break;
        }
      }
    }
    // An answer without a flag list means no differences, so the result is empty text and not an
    // error.
    if (flags && !flags->is_null()) {
      for (const auto& f : *flags) {
        // A missing member counts as false, so a flag that has just "value": true is listed. A
        // member of another type throws and ends in the catch below.
        bool value = f.value("value", false), def = f.value("defaultValue", false);
        if (value == def) continue;
        // The space goes before every name but the first: a and b differing with x between them
        // unchanged gives "a b".
        if (!out.empty()) out += ' ';
        out += f.value("name", "");
      }
    }
  } catch (const std::exception& e) {
    return errors::Wrap(errors::Error(e.what()), "Could not decode the featureflags content");
  }
  return out;
}

errors::Result<std::string> FeatureFlagCGIItems(std::stop_token stop, listener::RequestPerformer& p,
                                                const workunit::WorkUnit& unit,
                                                std::chrono::milliseconds timeout) {
  // The unit's scheme: a device that speaks HTTPS gets no plain request.
  auto url = fmt::format("{}://{}/{}", unit.GetRequestScheme(), unit.GetAddress(),
                         deviceproperties::kFeatureFlagPath);
  auto r = p.Perform(stop, "POST", unit, "application/json", url,
                     R"({"apiVersion":"1.0","method":"listAll"})", timeout);
  if (!r) return errors::Wrap(r.error(), "Failed to perform request");
  if (r->status_code == 404) return errors::Fail("Featureflag.cgi was not found on device");
  // Statuses other than 200 and 404 count as no differences; the 404 above is an error because the
  // device lacks the call.
  if (r->status_code != 200) return std::string();
  auto diff = GetFeatureDiff(r->body);
  if (!diff) return errors::Wrap(diff.error(), "Failed to extract feature diffs");
  return diff;
}

}  // namespace metrics::corefile

namespace metrics::listener {

errors::Result<http::client::Response> TargetAdapter::Listen(std::stop_token stop,
                                                             const workunit::WorkUnit& unit,
                                                             const http::client::Sink& sink) {
  return p_.PerformStream(stop, unit,
                          fmt::format("{}://{}/tarn-cgi/debug/debug.tgz?listen",
                                      unit.GetRequestScheme(), unit.GetAddress()),
                          sink);
}

errors::Result<std::map<std::string, std::string>> TargetAdapter::GetTargetMetaData(
    std::stop_token stop, const workunit::WorkUnit& unit) {
  // The timeout holds for one call, not for the whole: the readers can make three calls, so this
  // may take up to 45 seconds.
  deviceproperties::PropertyList pl;
  if (auto st = deviceproperties::GetPropertyList(stop, p_, unit, pl, kMetadataCallTimeout); !st)
    return errors::Fail(st.error());
  // After an Ok, a 200 here also means a clean parse: the second reader fails its Status whenever
  // it sets Meta.E, and an error stored by the first leads on to the second.
  if (pl.Meta.ResponseCode != 200) return errors::Fail("Failed to extract device properties");
  // EmbSDKVersion is read from the device but is not part of the metadata.
  return std::map<std::string, std::string>{
      {"architecture", pl.Arch},
      {"root.Properties.System.SerialNumber", pl.SerialNumber},
      {"root.Brand.ProdNbr", pl.Product},
      {"root.Properties.Firmware.Version", pl.ReleaseString},
      {"root.Properties.System.HardwareID", pl.HardwareID},
      {"SiteID", unit.GetSiteID()},
  };
}

errors::Result<std::string> TargetAdapter::GetTargetFeatureDiff(std::stop_token stop,
                                                                const workunit::WorkUnit& unit) {
  auto d = corefile::FeatureFlagCGIItems(stop, p_, unit, kMetadataCallTimeout);
  if (!d) return errors::Wrap(d.error(), "Something went wrong with featureflag.cgi");
  return d;
}

}  // namespace metrics::listener
