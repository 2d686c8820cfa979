/*
 * Rewrites device responses so that hidden accounts and protected applications are left out of
 * them. Modifiers maps an API path to its function, which takes the response by value, decodes the
 * body, filters it by the enforcement settings and writes it back through WithBody. A 401
 * response, or one outside the format or action a function handles, is returned as it came.
 */
#include "deviceaccess/zemra/zemra.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "deviceaccess/enforcement/enforcement.h"
#include "deviceaccess/log/log.h"
#include "httpclient/url.h"

namespace deviceaccess::zemra {
namespace {

// Changing the body alone would leave content_length and the header describing the old one.
Response WithBody(Response resp, std::string body) {
  resp.body = std::move(body);
  resp.content_length = static_cast<int64_t>(resp.body.size());
  resp.header.Set("Content-Length", std::to_string(resp.body.size()));
  return resp;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

// Quotes and carriage returns are dropped wherever they occur; an empty rest gives an empty list,
// while "a," gives "a" and an empty name.
std::vector<std::string> userLineToArray(std::string value) {
  value.erase(
      std::remove_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '"'; }),
      value.end());
  std::vector<std::string> out;
  if (value.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t c = value.find(',', start);
    out.push_back(value.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

Response ModPwdgrpResponse(Response resp, const std::string& request_body) {
  if (resp.status == 401) return resp;
  auto form = http::client::ParseQuery(request_body);
  if (!form) {
    log::Infof("Failed to parse body {}. Error: {}", request_body, form.error().Message());
    return resp;
  }
  if (form->Get("action") != "get") return resp;
  std::map<std::string, std::vector<std::string>> groups;
  std::istringstream lines(resp.body);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    groups[Trim(line.substr(0, eq))] = userLineToArray(line.substr(eq + 1));
  }
  // AM has to be followed by at least one word character, so "AM" alone does not match.
  static const RE2 kAM(R"(AM\w+)");
  std::vector<std::string> am, dm;
  // Splits the group in two: admin="AMsvc,root,bob" gives AMAccounts="AMsvc" and DMAccounts="bob",
  // with root hidden by default. An absent group is created empty by operator[] and yields no
  // line.
  for (const auto& u : groups["admin"]) {
    if (RE2::PartialMatch(u, kAM)) {
      am.push_back(u);
    } else if (!enforcement::IsHiddenAccount(u)) {
      dm.push_back(u);
    }
  }
  auto visible = [&](const char* g) {
    std::vector<std::string> out;
    for (const auto& u : groups[g]) {
      if (!enforcement::IsHiddenAccount(u)) out.push_back(u);
    }
    return out;
  };
  std::string body;
  auto add = [&](const char* label, const std::vector<std::string>& users) {
    if (users.empty()) return;
    body += std::string(label) + "=\"" + Join(users) + "\"\n";
  };
  // The order of the output is fixed here, and groups other than these are left out.
  add("AMAccounts", am);
  add("DMAccounts", dm);
  add("operator", visible("operator"));
  add("viewer", visible("viewer"));
  add("ptz", visible("ptz"));
  return WithBody(std::move(resp), Trim(body));
}

Response ModifyDuloList(Response resp) {
  if (resp.status == 401) return resp;
  pugi::xml_document doc;
  if (!doc.load_string(resp.body.c_str())) return resp;
  pugi::xml_node root = doc.child("reply");
  if (!root) return resp;
  for (pugi::xml_node app = root.child("application"); app;) {
    // Taken before the removal, which destroys app and its link to the next sibling.
    pugi::xml_node next = app.next_sibling("application");
    if (enforcement::IsProtectedDULO(app.attribute("Name").value())) root.remove_child(app);
    app = next;
  }
  std::ostringstream out;
  doc.save(out, " ", pugi::format_indent | pugi::format_no_declaration);
  return WithBody(std::move(resp), Trim(out.str()));
}

Response ModifyDuloPackageManager(Response resp) {
  if (resp.status == 401) return resp;
  // ordered_json keeps the members in the device's order when they are written out again.
  auto j = nlohmann::ordered_json::parse(resp.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return resp;
  if (j.contains("error") && !j["error"].is_null()) return resp;
  if (j.value("method", "") != "getInfo") return resp;
  if (j.contains("data") && j["data"].is_object() && j["data"].contains("items") &&
      j["data"]["items"].is_array()) {
    auto& items = j["data"]["items"];
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (auto& it : items) {
      // An item without a string id gets an empty one and, with the default settings, is kept.
      std::string id = it.is_object() && it.contains("id") && it["id"].is_string()
                           ? it["id"].get<std::string>()
                           : "";
      if (!enforcement::IsProtectedDULO(id)) kept.push_back(it);
    }
    items = kept;
  }
  // Written back even if nothing was dropped, so the whitespace may differ from the device's.
  return WithBody(std::move(resp), j.dump());
}

// The lambdas fit the functions that need no request body to the two-argument Modifier.
const std::map<std::string, Modifier>& Modifiers() {
  static const std::map<std::string, Modifier> m = {
      {"/tarn-cgi/pwdgrp.cgi", ModPwdgrpResponse},
      {"/tarn-cgi/applications/list.cgi",
       [](Response r, const std::string&) { return ModifyDuloList(std::move(r)); }},
      {"/tarn-cgi/packagemanager.cgi",
       [](Response r, const std::string&) { return ModifyDuloPackageManager(std::move(r)); }},
  };
  return m;
}

}  // namespace deviceaccess::zemra
