// The simulated device's paths used by the device-operations library: the brand CGI, the
// JSON APIs for basic device information, NTP, time zone and dynamic text overlays, and
// parameter listings with names as they were asked for.
#include <nlohmann/json.hpp>
#include <variant>

#include "testing/simdevice/impl.h"

namespace simdevice {

using Impl = SimDevice::Impl;
using nlohmann::json;

// Shared between the routes, which run under the device's lock, and the setters and getters at the
// end, which take that lock themselves.
struct DevicetoolsState {
  ProductInfo product;
  bool param_names_as_requested = false;
  // The params object of the last accepted call as JSON text; empty until there has been one.
  std::string ntp_config;
  std::string time_zone;
  std::vector<TextOverlay> overlays;
};

namespace {

http::Response Json(int status, const json& j) {
  http::Response r;
  r.status = status;
  r.body = j.dump();
  r.headers.Set("Content-Type", "application/json");
  return r;
}

// The envelope of a JSON API call, read the device's way.
struct Call {
  std::string api_version;
  std::string context;
  std::string method;
  // Kept as sent, whatever its type; CheckParams is what refuses a non-object.
  std::optional<json> params;
};

json Reply(const Call& c, json data) {
  json j = {{"apiVersion", c.api_version}, {"method", c.method}, {"data", std::move(data)}};
  // An empty context counts as none, so a request with "context": "" gets no context back.
  if (!c.context.empty()) j["context"] = c.context;
  return j;
}

json ErrorReply(const Call& c, int code, const std::string& message) {
  // The version is still empty when a request is refused before its envelope is read, as with a
  // GET or an unparsable body; the reply then says "1.0".
  json j = {{"apiVersion", c.api_version.empty() ? "1.0" : c.api_version},
            {"method", c.method},
            {"error", {{"code", code}, {"message", message}}}};
  if (!c.context.empty()) j["context"] = c.context;
  return j;
}

// Gives either the call or a finished error reply, which the routes return unchanged. A wrong HTTP
// method is answered with 405; faults in the envelope are reported inside a 200 reply.
std::variant<Call, http::Response> ReadCall(const http::Request& req) {
  Call c;
  if (req.method != "POST") return Json(405, ErrorReply(c, 4000, "Only POST is supported"));
  json body = json::parse(req.body, nullptr, false);
  // A parse failure yields a discarded value instead of an exception, and is_object is false for
  // that too.
  if (!body.is_object() || !body.contains("apiVersion") || !body["apiVersion"].is_string() ||
      !body.contains("method") || !body["method"].is_string()) {
    return Json(200, ErrorReply(c, 4000, "Invalid JSON"));
  }
  c.api_version = body["apiVersion"];
  c.method = body["method"];
  if (body.contains("context") && body["context"].is_string()) c.context = body["context"];
  if (body.contains("params")) c.params = body["params"];
  // Tested after the other members are read so that the error can echo them: a call with version
  // "2.0" gets code 4001 together with its own version, method and context.
  if (c.api_version != "1.0") return Json(200, ErrorReply(c, 4001, "Unsupported API version"));
  return c;
}

// Checks that params is an object whose members are among the allowed ones, each of its type.
std::string CheckParams(const std::optional<json>& params,
                        const std::map<std::string, json::value_t>& allowed,
                        const std::vector<std::string>& required) {
  // The object must be present even when nothing in it is required, so a list call has to send
  // "params": {}. The result is the first problem found, or an empty string for acceptance;
  // callers may dereference params only after an empty result.
  if (!params || !params->is_object()) return "Missing params";
  for (const auto& [k, v] : params->items()) {
    auto it = allowed.find(k);
    if (it == allowed.end()) return "Unknown parameter " + k;
    // The parser stores 3 as an unsigned number and -3 as a signed one, so comparing types alone
    // would refuse 3 where an integer is wanted. 3.0 is a float and is refused.
    bool ok = v.type() == it->second ||
              (it->second == json::value_t::number_integer && v.is_number_integer());
    if (!ok) return "Invalid type of parameter " + k;
  }
  // Comes last, so an unknown or mistyped member is reported ahead of a missing one.
  for (const auto& k : required) {
    if (!params->contains(k)) return "Missing parameter " + k;
  }
  return "";
}

json OverlayJson(const TextOverlay& o) {
  return {
      {"camera", o.camera},       {"identity", o.identity},       {"text", o.text},
      {"textColor", o.textColor}, {"textBGColor", o.textBGColor}, {"textOLColor", o.textOLColor},
      {"position", o.position},   {"fontSize", o.fontSize}};
}

// A partial update: members not given keep their value. The params must have passed CheckParams,
// because these conversions throw on a wrong type. Camera and identity are left to the caller.
void ApplyOverlay(TextOverlay& o, const json& p) {
  if (p.contains("text")) o.text = p["text"];
  if (p.contains("textColor")) o.textColor = p["textColor"];
  if (p.contains("textBGColor")) o.textBGColor = p["textBGColor"];
  if (p.contains("textOLColor")) o.textOLColor = p["textOLColor"];
  if (p.contains("position")) o.position = p["position"];
  if (p.contains("fontSize")) o.fontSize = p["fontSize"];
}

// A parameter that is not set reads as an empty string, so a reply still carries the member.
std::string ParamValue(const Impl& d, const std::string& name) {
  auto it = d.params.find(name);
  return it == d.params.end() ? "" : it->second;
}

}  // namespace

void Impl::InstallDevicetoolsRoutes() {
  devicetools = std::make_shared<DevicetoolsState>();
  using J = json::value_t;

  // There is no call envelope here: ReadCall is not used, and the request's method and body are
  // not looked at.
  routes["/tarn-cgi/prod_brand_info/getbrand.cgi"] = [](Impl& d, const http::Request&,
                                                        const auto&) {
    const ProductInfo& p = d.devicetools->product;
    return Json(200, {{"Brand",
                       {{"Brand", p.Brand},
                        {"ProdFullName", p.ProdFullName},
                        {"ProdShortName", p.ProdShortName},
                        {"ProdNbr", p.ProdNbr},
                        {"ProdType", p.ProdType}}}});
  };

  routes["/tarn-cgi/basicdeviceinfo.cgi"] = [](Impl& d, const http::Request& req, const auto&) {
    auto call = ReadCall(req);
    if (auto* r = std::get_if<http::Response>(&call)) return *r;
    const Call& c = std::get<Call>(call);
    const ProductInfo& p = d.devicetools->product;
    // Built before the method is examined because both listings share it; getAllProperties only
    // adds to it. Version is read from the live parameters, so a changed firmware parameter shows
    // in the next reply.
    json list = {{"Brand", p.Brand},
                 {"BuildDate", p.BuildDate},
                 {"HardwareID", p.HardwareID},
                 {"ProdFullName", p.ProdFullName},
                 {"ProdNbr", p.ProdNbr},
                 {"ProdShortName", p.ProdShortName},
                 {"ProdType", p.ProdType},
                 {"ProdVariant", p.ProdVariant},
                 {"SerialNumber", d.opts.serial},
                 {"Version", ParamValue(d, "root.Properties.Firmware.Version")},
                 {"WebURL", p.WebURL}};
    if (c.method == "getAllUnrestrictedProperties") {
      return Json(200, Reply(c, {{"propertyList", list}}));
    }
    if (c.method == "getAllProperties") {
      list["Architecture"] = p.Architecture;
      list["Soc"] = p.Soc;
      list["SocSerialNumber"] = p.SocSerialNumber;
      return Json(200, Reply(c, {{"propertyList", list}}));
    }
    return Json(200, ErrorReply(c, 2002, "Method not supported"));
  };

  routes["/tarn-cgi/ntp.cgi"] = [](Impl& d, const http::Request& req, const auto&) {
    auto call = ReadCall(req);
    if (auto* r = std::get_if<http::Response>(&call)) return *r;
    const Call& c = std::get<Call>(call);
    if (c.method != "setNTPClientConfiguration") {
      return Json(200, ErrorReply(c, 2002, "Method not supported"));
    }
    std::string bad = CheckParams(c.params,
                                  {{"enabled", J::boolean},
                                   {"NTSEnabled", J::boolean},
                                   {"serversSource", J::string},
                                   {"staticNTSKEServers", J::array},
                                   {"staticServers", J::array}},
                                  {"enabled"});
    // With bad set, params may be absent or no object, so it is opened only after the check has
    // passed. The contains test is needed as well: operator[] on a const json must not be given an
    // absent key.
    if (bad.empty() && c.params->contains("serversSource")) {
      std::string src = (*c.params)["serversSource"];
      if (src != "DHCP" && src != "static") bad = "Invalid serversSource";
    }
    if (!bad.empty()) return Json(200, ErrorReply(c, 2003, bad));
    // Replaces the earlier configuration whole. After a call with static servers, one with just
    // "enabled" leaves no servers in the text. Keys come out sorted, not in the order sent.
    d.devicetools->ntp_config = c.params->dump();
    return Json(200, Reply(c, json::object()));
  };

  routes["/tarn-cgi/time.cgi"] = [](Impl& d, const http::Request& req, const auto&) {
    auto call = ReadCall(req);
    if (auto* r = std::get_if<http::Response>(&call)) return *r;
    const Call& c = std::get<Call>(call);
    if (c.method != "setTimeZone") return Json(200, ErrorReply(c, 2002, "Method not supported"));
    std::string bad = CheckParams(c.params, {{"timeZone", J::string}}, {"timeZone"});
    if (!bad.empty()) return Json(200, ErrorReply(c, 2003, bad));
    // The check covers presence and type only; any string is stored as the zone.
    d.devicetools->time_zone = (*c.params)["timeZone"];
    return Json(200, Reply(c, json::object()));
  };

  routes["/tarn-cgi/dynamicoverlay/dynamicoverlay.cgi"] = [](Impl& d, const http::Request& req,
                                                             const auto&) {
    auto call = ReadCall(req);
    if (auto* r = std::get_if<http::Response>(&call)) return *r;
    const Call& c = std::get<Call>(call);
    auto& overlays = d.devicetools->overlays;
    // Common to addText and setText, each of which adds the one key of its own. A camera sent to
    // setText is therefore refused as an unknown parameter, as is an identity sent to addText.
    const std::map<std::string, J> text_fields = {
        {"text", J::string},        {"textColor", J::string}, {"textBGColor", J::string},
        {"textOLColor", J::string}, {"position", J::string},  {"fontSize", J::number_integer}};
    if (c.method == "list") {
      // With an empty table any member is refused, so only an empty params object passes.
      std::string bad = CheckParams(c.params, {}, {});
      if (!bad.empty()) return Json(200, ErrorReply(c, 2003, bad));
      json list = json::array();
      for (const auto& o : overlays) list.push_back(OverlayJson(o));
      return Json(200, Reply(c, {{"textOverlays", list}, {"imageOverlays", json::array()}}));
    }
    if (c.method == "addText") {
      auto allowed = text_fields;
      allowed["camera"] = J::number_integer;
      std::string bad = CheckParams(c.params, allowed, {"camera"});
      if (!bad.empty()) return Json(200, ErrorReply(c, 2003, bad));
      TextOverlay o;
      o.camera = (*c.params)["camera"];
      // Takes one more than the highest identity in use, if that exceeds the default: with 2 and 5
      // in the list the new overlay gets 6, and the gap is not filled. An empty list leaves the
      // default.
      for (const auto& other : overlays) o.identity = std::max(o.identity, other.identity + 1);
      ApplyOverlay(o, *c.params);
      overlays.push_back(o);
      return Json(200, Reply(c, {{"camera", o.camera}, {"identity", o.identity}}));
    }
    if (c.method == "setText") {
      auto allowed = text_fields;
      allowed["identity"] = J::number_integer;
      std::string bad = CheckParams(c.params, allowed, {"identity"});
      if (!bad.empty()) return Json(200, ErrorReply(c, 2003, bad));
      int identity = (*c.params)["identity"];
      // Changes the first overlay with this identity in place. Without a match the list stays as
      // it was and the caller gets code 2104.
      for (auto& o : overlays) {
        if (o.identity == identity) {
          ApplyOverlay(o, *c.params);
          return Json(200, Reply(c, json::object()));
        }
      }
      return Json(200, ErrorReply(c, 2104, "Invalid identity"));
    }
    return Json(200, ErrorReply(c, 2002, "Method not supported"));
  };

  // Current devices list names as they were asked for; the device's own listing keeps its
  // "root." names unless that is switched on.
  Route listing = routes["/tarn-cgi/param.cgi"];
  // Wraps the handler found under this path at installation, so that one has to be installed
  // first.
  routes["/tarn-cgi/param.cgi"] = [listing](Impl& d, const http::Request& req,
                                            const std::map<std::string, std::string>& args) {
    auto action = args.find("action");
    auto group = args.find("group");
    // Anything but a listing with a non-empty group goes to the earlier handler, as does every
    // request while the switch is off.
    if (!d.devicetools->param_names_as_requested || action == args.end() ||
        action->second != "list" || group == args.end() || group->second.empty()) {
      return listing(d, req, args);
    }
    std::string out;
    for (const auto& g : Split(group == args.end() ? "" : group->second, ',')) {
      // "Brand" is looked up as "root.Brand" and printed as "Brand.ProdNbr=..."; a group asked for
      // as "root.Brand" keeps the full names.
      const bool rooted = g.rfind("root.", 0) == 0;
      const std::string prefix = rooted ? g : "root." + g;
      bool any = false;
      for (const auto& [name, value] : d.params) {
        // The added dot makes the match end at a name part: root.Brand takes in root.Brand.ProdNbr
        // but not root.Brands.ProdNbr.
        if (name == prefix || name.rfind(prefix + ".", 0) == 0) {
          // Five is the length of "root.", which a matching name is sure to start with because the
          // prefix does.
          out += (rooted ? name : name.substr(5)) + "=" + value + d.param_line_end;
          any = true;
        }
      }
      // An unmatched group costs one error line, quoted as asked; the other groups are still
      // listed and the status stays 200.
      if (!any) {
        out += fmt::format("# Error: Error -1 getting param in group '{}'", g) + d.param_line_end;
      }
    }
    return Text(200, out);
  };
}

void SimDevice::SetProductInfo(const ProductInfo& info) {
  std::lock_guard l(impl_->mu);
  impl_->devicetools->product = info;
}

void SimDevice::SetParamNamesAsRequested(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->devicetools->param_names_as_requested = on;
}

std::string SimDevice::NTPClientConfig() const {
  std::lock_guard l(impl_->mu);
  return impl_->devicetools->ntp_config;
}

std::string SimDevice::TimeZone() const {
  std::lock_guard l(impl_->mu);
  return impl_->devicetools->time_zone;
}

// Returns a copy made under the lock, so the caller can read it while routes change the list.
std::vector<TextOverlay> SimDevice::TextOverlays() const {
  std::lock_guard l(impl_->mu);
  return impl_->devicetools->overlays;
}

// Replaces the whole list and takes the identities as given; the next addText counts on from the
// highest of them.
void SimDevice::SetTextOverlays(std::vector<TextOverlay> overlays) {
  std::lock_guard l(impl_->mu);
  impl_->devicetools->overlays = std::move(overlays);
}

}  // namespace simdevice
