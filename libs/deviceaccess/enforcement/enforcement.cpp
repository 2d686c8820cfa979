/*
 * Decides whether a request to a device API path is blocked; a filter that returns true blocks it.
 * Apart from matchAll, the filters judge a request by its method, query, headers or body, and a
 * body that has to be decoded but cannot be is blocked. RuleSets combines them into maps from path
 * to filter, built on its first call, while the process-wide settings are looked up each time a
 * filter needs them. The settings carry no lock, so Configure has to run before other threads
 * start filtering.
 */
#include "deviceaccess/enforcement/enforcement.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "deviceaccess/log/log.h"

namespace deviceaccess::enforcement {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool Contains(const std::string& s, const std::string& piece) {
  return s.find(piece) != std::string::npos;
}

Settings& MutableSettings() {
  static Settings s;
  return s;
}

// The match must start at position 0 and respects case: with the default prefixes "AMsvc" and
// "DMx" pass, "amsvc" and "xAM" do not.
bool HasServicePrefix(const std::string& user) {
  for (const auto& p : CurrentSettings().service_account_prefixes) {
    if (user.rfind(p, 0) == 0) return true;
  }
  return false;
}

}  // namespace

int64_t Request::ContentLength() const {
  if (content_length >= 0) return content_length;
  return body ? static_cast<int64_t>(body->size()) : 0;
}

void Configure(Settings s) { MutableSettings() = std::move(s); }
const Settings& CurrentSettings() { return MutableSettings(); }

// Finds an identifier anywhere in the text, with case respected, so "x-tarnwebrtc-1" counts as
// protected by default.
bool IsProtectedDULO(const std::string& text) {
  for (const auto& id : CurrentSettings().protected_applications) {
    if (Contains(text, id)) return true;
  }
  return false;
}

bool IsHiddenAccount(const std::string& user) {
  for (const auto& h : CurrentSettings().hidden_accounts) {
    if (Contains(user, h)) return true;
  }
  return false;
}

list joinLists(const std::vector<list>& lists) {
  list out;
  for (const auto& l : lists) {
    for (const auto& [path, f] : l) out[path] = f;
  }
  return out;
}

RuleSet NewList(bool flag, const std::vector<list>& lists) {
  static const auto slashes = std::make_shared<const RE2>("/+");
  return RuleSet{joinLists(lists), flag, slashes};
}

bool checkSubStrings(const std::string& text, const std::vector<std::string>& pieces) {
  const std::string t = Lower(text);
  for (const auto& p : pieces) {
    if (!Contains(t, Lower(p))) return false;
  }
  return true;
}

errors::Result<http::client::Values> GetQueryBody(Request& r) {
  if (!r.body) return errors::Fail("error reading request body");
  http::client::Values partial;
  auto v = http::client::ParseQuery(*r.body, &partial);
  if (!v) return tl::unexpected(v.error());
  return v;
}

errors::Result<jsonAPI> getJSONBody(Request& r) {
  const std::string body = r.body.value_or("");
  // With exceptions turned off, bad input, including the empty text used for a missing body, comes
  // back as a discarded value that the check below turns into a failure.
  auto j = nlohmann::json::parse(body, nullptr, false);
  auto fail = [&](const std::string& why) -> errors::Result<jsonAPI> {
    log::Errorf("Unmarshal error of {} body: {}", r.path, body);
    return errors::Fail(why);
  };
  if (j.is_discarded() || !j.is_object()) return fail("invalid JSON body");
  jsonAPI a;
  try {
    // Absent or null fields keep their defaults, while a value of the wrong type makes get throw,
    // which the catch below turns into an ordinary failure.
    if (j.contains("apiVersion") && !j["apiVersion"].is_null())
      a.APIVersion = j["apiVersion"].get<std::string>();
    if (j.contains("method") && !j["method"].is_null()) a.Method = j["method"].get<std::string>();
    if (j.contains("data") && j["data"].is_object()) {
      for (const auto& [k, v] : j["data"].items()) a.Data[k] = v.dump();
    }
    if (j.contains("params") && j["params"].is_object()) {
      const auto& p = j["params"];
      if (p.contains("id") && !p["id"].is_null()) a.Params.ID = p["id"].get<std::string>();
      if (p.contains("generation") && !p["generation"].is_null())
        a.Params.Generation = p["generation"].get<int64_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return a;
}

bool matchAll(Request&) { return true; }

// Works as an allow list: the three named methods pass, and a body without a method leaves Method
// empty and is blocked.
bool blockFirmwareManagement(Request& r) {
  if (r.ContentLength() == 0 || Contains(r.header.Get("Content-Type"), "multipart/form-data"))
    return true;
  auto j = getJSONBody(r);
  if (!j) return true;
  return j->Method != "status" && j->Method != "reboot" && j->Method != "factoryDefault";
}

bool blockParamResetRoot(Request& r) {
  std::string text = Lower(r.method == "POST" ? r.body.value_or("") : r.raw_query);
  if (Contains(text, "rootpwdset=no")) return true;
  // Encoded input needs a second look: "%52ootPwdSet%3Dno" is lower-cased to "%52ootpwdset%3dno"
  // and decodes to "Rootpwdset=no", whose new capital is why the result is lower-cased again. An
  // invalid escape such as "%zz" blocks the request.
  if (Contains(text, "%")) {
    auto decoded = http::client::QueryUnescape(text);
    if (!decoded) return true;
    text = Lower(*decoded);
    if (Contains(text, "rootpwdset=no")) return true;
  }
  // Blocks when all three words occur, in whatever order, even without "rootpwdset=no";
  // "temp_param=RootPwdSet&temp_value=x" is such a text.
  return checkSubStrings(text, {"temp_param", "rootpwdset", "temp_value"});
}

bool blockONVIF(Request& r) { return Contains(r.body.value_or(""), "StartFirmwareUpgrade"); }

bool blockApplicationConfig(Request& r) {
  http::client::Values v;
  if (r.method == "POST") {
    auto q = GetQueryBody(r);
    if (!q) return true;
    v = *q;
  } else {
    // A query that fails to parse leaves v empty, so no "get" is found and the request is blocked.
    auto q = http::client::ParseQuery(r.raw_query);
    if (q) v = *q;
  }
  return v.Get("action") != "get";
}

bool blockPackageManager(Request& r) {
  if (r.ContentLength() == 0) return true;
  auto j = getJSONBody(r);
  if (!j) return true;
  static const std::vector<std::string> kAllowed = {"getInfo", "getSupportedFormats",
                                                    "getSupportedVersions"};
  if (std::find(kAllowed.begin(), kAllowed.end(), j->Method) != kAllowed.end()) return false;
  // Compared on each call, because kAllowed is filled once and would keep an old name after
  // Configure.
  return j->Method != CurrentSettings().key_removal_method;
}

bool restrictPackageManagerDULOS(Request& r) {
  if (r.ContentLength() == 0) return true;
  // Must precede the JSON decoding, which would fail on a multipart body and block it.
  if (Contains(r.header.Get("Content-Type"), "multipart/form-data")) return false;
  auto j = getJSONBody(r);
  if (!j) return true;
  return IsProtectedDULO(j->Params.ID);
}

bool blockTarnDULO(Request& r) {
  // Other methods are blocked outright; a GET is judged by its package parameter, so "vendorapp"
  // passes and "tarnsitecontroller" does not.
  if (r.method != "GET") return true;
  auto q = http::client::ParseQuery(r.raw_query);
  return q && IsProtectedDULO(q->Get("package"));
}

bool blockUserAPIAction(Request& r) {
  // Even action=get is refused as a GET, because the fields are read from the form body.
  if (r.method == "GET") return true;
  auto v = GetQueryBody(r);
  if (!v) return true;
  const std::string action = v->Get("action");
  const std::string user = v->Get("user");
  if (action == "get") return false;
  if (action == "add") {
    if (!Contains(v->Get("sgrp"), "admin") || !HasServicePrefix(user)) return true;
    // The form goes on as it was parsed, in name order.
    r.body = v->Encode();
    // Both lengths must follow the re-encoded body: ContentLength() prefers a stored length over
    // the real size and could otherwise report the old one.
    r.content_length = static_cast<int64_t>(r.body->size());
    r.header.Set("Content-Length", std::to_string(r.body->size()));
    return false;
  }
  if (action == "remove") return !HasServicePrefix(user);
  return true;
}

const std::vector<RuleSet>& RuleSets() {
  static const std::vector<RuleSet> sets = [] {
    const list base = {
        {"/config/rest/ssh/v1/users", matchAll},
        {"/tarn-cgi/firmwareupgrade.cgi", matchAll},
        {"/tarn-cgi/firmwaremanagement.cgi", blockFirmwareManagement},
        {"/tarn-cgi/param.cgi", blockParamResetRoot},
        {"/admin-bin/editcgi.cgi", matchAll},
        {"/onvif/device_service", blockONVIF},
        {"zemra/services", blockONVIF},
        {"onvif/services", blockONVIF},
        {"/local/webrtc/config.cgi", matchAll},
    };
    const list applications = {
        {"/tarn-cgi/applications/upload.cgi", matchAll},
        {"/tarn-cgi/applications/control.cgi", matchAll},
        {"/tarn-cgi/applications/info.cgi", matchAll},
        {"/tarn-cgi/applications/license.cgi", matchAll},
        {"/tarn-cgi/vaconfig.cgi", matchAll},
        {"/tarn-cgi/applications/config.cgi", blockApplicationConfig},
        {"/tarn-cgi/packagemanager.cgi", blockPackageManager},
    };
    // These paths also occur in applications with other filters. No set joins both lists; if one
    // did, the later list would replace the earlier filters.
    const list protected_applications = {
        {"/tarn-cgi/applications/control.cgi", blockTarnDULO},
        {"/tarn-cgi/packagemanager.cgi", restrictPackageManagerDULOS},
    };
    const list users_blocked = {{"/tarn-cgi/pwdgrp.cgi", matchAll}};
    const list users_restricted = {{"/tarn-cgi/pwdgrp.cgi", blockUserAPIAction}};
    const list recordings = {{"/tarn-cgi/record/list.cgi", matchAll}};
    // Sets carry no name and are told apart by position, so a new one belongs at the end.
    return std::vector<RuleSet>{
        NewList(false, {}),
        NewList(true, {base, protected_applications, users_blocked}),
        NewList(true, {base, applications, users_blocked}),
        NewList(true, {base, applications, users_restricted}),
        NewList(false, {recordings}),
    };
  }();
  return sets;
}

}  // namespace deviceaccess::enforcement
