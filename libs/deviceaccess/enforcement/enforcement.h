// Request filters of the device-access library: per device API path, a function that tells
// whether a request to the device is blocked, gathered into the library's rule sets. A filter
// that reads the body leaves an in-memory copy in the request, so an allowed request still
// carries it. The tables are built once, at first use, and only read afterwards.
//
// The program links this library but never consults it (it serves a device-hosted mode that
// is never selected). Thread-safe: the tables are immutable; Configure before first use.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpclient/header.h"
#include "httpclient/url.h"
#include "pkg/errors/errors.h"

namespace deviceaccess::enforcement {

// A request to a device as the filters see it.
struct Request {
  std::string method = "GET";
  std::string path;       // "/tarn-cgi/param.cgi"
  std::string raw_query;  // without "?"
  http::client::Header header;
  std::optional<std::string> body;  // nullopt: no body
  int64_t content_length = -1;      // -1: the body's size

  int64_t ContentLength() const;
};

using filterFunc = std::function<bool(Request&)>;
using list = std::map<std::string, filterFunc>;
// Later lists override earlier ones for the same path.
list joinLists(const std::vector<list>& lists);

struct RuleSet {
  list rules;
  bool flag = false;
  std::shared_ptr<const RE2> slashes;  // "/+"
};
RuleSet NewList(bool flag, const std::vector<list>& lists);

// The five rule sets, in order: empty; base + protected applications + users blocked; base +
// applications + users blocked; base + applications + users restricted; recordings.
const std::vector<RuleSet>& RuleSets();

// Names that are settings of the maker's services.
struct Settings {
  std::vector<std::string> protected_applications = {
      "tarndeviceaccess", "tarnsitecontroller", "tarnwebrtc", "tarnmediapush", "tarndiagnostics"};
  std::vector<std::string> hidden_accounts = {"TarnDeviceMgmt", "root", "TarnCloudSvc",
                                              "TarnVmsSvc", "TarnMetricsSvc"};
  std::vector<std::string> service_account_prefixes = {"AM", "DM"};
  std::string key_removal_method = "removeKey";
};
// Replaces the settings; call before the tables are first used.
void Configure(Settings s);
const Settings& CurrentSettings();

bool IsProtectedDULO(const std::string& text);
bool IsHiddenAccount(const std::string& user);

// The filters.
bool matchAll(Request&);
bool blockFirmwareManagement(Request& r);
bool blockParamResetRoot(Request& r);
bool blockONVIF(Request& r);
bool blockApplicationConfig(Request& r);
bool blockPackageManager(Request& r);
bool restrictPackageManagerDULOS(Request& r);
bool blockTarnDULO(Request& r);
bool blockUserAPIAction(Request& r);

// Every piece is in the text, both lower-cased.
bool checkSubStrings(const std::string& text, const std::vector<std::string>& pieces);
// The body's form values (the body is kept); "error reading request body" without one.
errors::Result<http::client::Values> GetQueryBody(Request& r);

struct jsonAPI {
  std::string APIVersion;
  std::string Method;
  std::map<std::string, std::string> Data;  // members as JSON text
  struct {
    std::string ID;
    int64_t Generation = 0;
  } Params;
};
// Decodes the body; a failure is logged ("Unmarshal error of %s body: %s") and returned.
errors::Result<jsonAPI> getJSONBody(Request& r);

}  // namespace deviceaccess::enforcement
