// The simulated device's state and request handling, shared by its source files.
// Private to testing/simdevice.
#pragma once

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/base64/base64.h"
#include "fmt/format.h"
#include "http/message.h"
#include "http/server.h"
#include "testing/simdevice/digestcheck.h"
#include "testing/simdevice/front.h"
#include "testing/simdevice/simdevice.h"

namespace simdevice {
namespace detail {

// Listing prints these groups first and in this order, even when they are empty.
inline constexpr const char* kDefaultGroups[] = {"root", "admin",    "operator", "viewer",
                                                 "ptz",  "digusers", "users"};

// Two lower-case digits per byte, so RandomHex(16) gives 32 characters.
inline std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The cast to unsigned char matters: tolower is undefined for negative char values.
inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// application/x-www-form-urlencoded, decoded the device's way (no dependence on the client).
inline std::map<std::string, std::string> ParseForm(std::string_view s) {
  // An escape without two hexadecimal digits after it is kept as it stands: "%41" becomes "A",
  // while "%4" stays "%4".
  auto unescape = [](std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size() &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  // Names and values are unescaped only after the split, so an escaped '&' or '=' stays part of
  // its text. "a=1&&b" gives a="1" and b=""; of a repeated name the last value wins.
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view part = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    out[unescape(part.substr(0, eq))] =
        eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
  }
  return out;
}

// Empty pieces are left out: "a,,b" gives a and b, and an empty string gives no pieces at all.
inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t p = s.find(sep, start);
    std::string piece = s.substr(start, p == std::string::npos ? std::string::npos : p - start);
    if (!piece.empty()) out.push_back(piece);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

inline http::Response Text(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.Set("Content-Type", "text/plain");
  return r;
}

// Not a picture that can be decoded: marker bytes around readable text, so that a test can tell by
// the tag which image it got.
inline std::string DefaultJpeg(const std::string& tag) {
  return std::string("\xFF\xD8\xFF\xE0", 4) + "SIMJPEG:" + tag + std::string("\xFF\xD9", 2);
}

}  // namespace detail

using namespace detail;  // NOLINT: private header of one package

// A device's state with its routes, not yet served (simdevice.cpp).
std::unique_ptr<SimDevice::Impl> NewDeviceState(const Options& options);

// Incomplete types are enough here, because Impl holds them by shared_ptr, which learns how to
// destroy its object when it is created.
struct DevicetoolsState;
struct WebRTCState;
struct CoreDumpState;

// Serve and ShouldDrop take mu, and everything they call, route handlers included, runs with it
// held. A handler must not lock mu again, as the mutex is not recursive.
struct SimDevice::Impl {
  Options opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Ends the wait of slowed requests early; to wake them at once, cv must be notified after it is
  // set under mu.
  bool stopping = false;

  std::map<std::string, std::string> accounts;  // user -> password
  // Group name to its users, in the order they were added.
  std::map<std::string, std::vector<std::string>> groups;
  std::map<std::string, std::string> params;
  // What a hard factory default puts back into params.
  std::map<std::string, std::string> initial_params;
  std::string param_line_end = "\n";
  bool param_final_line_end = true;
  // Keyed by the resolution argument; the entry "" answers requests that name none.
  std::map<std::string, std::string> images;
  int restarts = 0;
  int factory_defaults = 0;
  // In order of completion, not arrival: a slowed request is recorded after those that overtook
  // it.
  std::vector<SeenRequest> seen;

  AuthScheme scheme = AuthScheme::kDigest;
  std::string challenge_serial;
  // When set, sent as they are in place of the generated challenge, and no nonce is recorded for
  // them. An empty list gives a 401 with no WWW-Authenticate header.
  std::optional<std::vector<std::string>> challenges;
  // One nonce handed out: the realm sent with it and the nonce counts already used with it.
  struct Issued {
    std::string realm;
    std::set<std::string> ncs;
  };
  std::map<std::string, Issued> nonces;

  struct Refusal {
    int status;
    std::string body;
  };
  // By path, or "*" for paths without an entry; applied only after the request has passed
  // authorization.
  std::map<std::string, Refusal> refusals;
  std::map<std::string, std::chrono::milliseconds> slow;
  int held = 0;  // requests that Slow holds now
  // How many more connections to drop, by full target, by path or by "*"; ShouldDrop counts it
  // down.
  std::map<std::string, int> drops;
  // Paths answered without credentials; "*" opens them all.
  std::set<std::string> open_paths;
  bool offline = false;  // every connection closed unanswered
  // After an upgrade: unreachable for reboot_time, then up on the image's version.
  std::chrono::milliseconds reboot_time{0};
  std::chrono::steady_clock::time_point rebooting_until{};
  uint16_t fleet_port = 0;        // the port of a device served by a Fleet
  uint16_t fleet_https_port = 0;  // its HTTPS port, when it serves HTTPS

  std::string cert_pem;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<Front> front;

  using Route = std::function<http::Response(Impl&, const http::Request&,
                                             const std::map<std::string, std::string>&)>;
  // Looked up by exact path, without the query; here "*" has no special meaning.
  std::map<std::string, Route> routes;

  // Device applications, by package name.
  std::map<std::string, Application> apps;
  int next_app_id = 1;
  std::vector<Upload> uploads;
  int app_upload_error = 0;          // "Error: <n>" answer to uploads; 0 = accept
  bool app_upload_installs = false;  // the refused upload installs all the same
  bool app_starts_refused = false;
  FirmwareState firmware;
  bool firmware_management = true;
  std::string firmware_api_version = "1.0";
  int commit_refusals = 0;  // -1 = every commit
  std::string upgrade_refusal;

  // The device-operations library's paths (devicetools_paths.cpp).
  std::shared_ptr<DevicetoolsState> devicetools;
  void InstallDevicetoolsRoutes();
  std::shared_ptr<WebRTCState> webrtc;  // the WebRTC application (webrtc_paths.cpp)
  void InstallWebRTCRoutes();
  std::shared_ptr<CoreDumpState> coredumps;  // core dumps (coredump_paths.cpp)
  void InstallCoreDumpRoutes();

  http::Response ListApps();
  http::Response ControlApp(const std::map<std::string, std::string>& args);
  http::Response UploadApp(const http::Request& req);
  http::Response PackageManager(const http::Request& req);
  http::Response FirmwareManagement(const http::Request& req);
  http::Response FirmwareUpgrade(const http::Request& req);
  // Reads a multipart/form-data body the device's way, recording what it saw.
  Upload ReadUpload(const http::Request& req);
  void InstallFirmware(const std::string& image, const std::string& auto_commit,
                       bool factory_default);

  // The absence of root alone defines this state, even if other accounts exist. Authorize then
  // refuses all credentials, and Handle lets root be added without any.
  bool FactoryState() const { return accounts.find("root") == accounts.end(); }

  // Also used on an existing account: it sets the password and replaces the memberships rather
  // than adding to them. A user in viewer, given {"operator"}, ends up in operator and digusers
  // only. The caller checks names and passwords.
  void AddAccount(const std::string& user, const std::string& pwd,
                  const std::vector<std::string>& gs) {
    accounts[user] = pwd;
    for (auto& [g, us] : groups) us.erase(std::remove(us.begin(), us.end(), user), us.end());
    auto add = [&](const std::string& g) {
      // Creates a group that does not exist yet.
      auto& us = groups[g];
      if (std::find(us.begin(), us.end(), user) == us.end()) us.push_back(user);
    };
    for (const auto& g : gs) add(g);
    add("digusers");
  }

  // An empty password leaves no accounts, which is the factory state.
  void ResetUsers(const std::string& root_password) {
    accounts.clear();
    groups.clear();
    // The lookup is there for its effect: operator[] creates the empty group.
    for (const char* g : kDefaultGroups) groups[g];
    if (!root_password.empty()) {
      AddAccount("root", root_password, {"root", "admin", "operator", "viewer", "ptz"});
    }
  }

  // One line per group, such as viewer="ann,bob". Groups outside the default ones follow in
  // alphabetical order.
  std::string Listing() const {
    std::string out;
    auto line = [&](const std::string& g, const std::vector<std::string>& us) {
      std::string joined;
      for (const auto& u : us) joined += (joined.empty() ? "" : ",") + u;
      out += g + "=\"" + joined + "\"\n";
    };
    for (const char* g : kDefaultGroups) {
      auto it = groups.find(g);
      line(g, it == groups.end() ? std::vector<std::string>{} : it->second);
    }
    for (const auto& [g, us] : groups) {
      if (std::find(std::begin(kDefaultGroups), std::end(kDefaultGroups), g) ==
          std::end(kDefaultGroups))
        line(g, us);
    }
    return out;
  }

  // Not a plain getter: each generated Digest challenge makes a fresh nonce and records it, and
  // Authorize accepts only recorded ones. Call it with mu held.
  std::vector<std::string> Challenge() {
    if (challenges) return *challenges;
    std::string realm = "TARN_" + challenge_serial;
    if (scheme == AuthScheme::kBasic) return {fmt::format("Basic realm=\"{}\"", realm)};
    std::string nonce = RandomHex(16);
    nonces[nonce] = Issued{realm, {}};
    std::string v = fmt::format("Digest realm=\"{}\", nonce=\"{}\", algorithm=MD5", realm, nonce);
    if (!opts.qop.empty()) v += fmt::format(", qop=\"{}\"", opts.qop);
    if (!opts.opaque.empty()) v += fmt::format(", opaque=\"{}\"", opts.opaque);
    return {v};
  }

  http::Response Unauthorized() {
    http::Response r = Text(401, "401 Unauthorized\n");
    for (const auto& c : Challenge()) r.headers.Add("WWW-Authenticate", c);
    if (FactoryState()) r.headers.Set("Tarn-Setup", "zemra");
    return r;
  }

  // Checks the request's credentials; fills the record.
  bool Authorize(const http::Request& req, SeenRequest& rec) {
    std::string value = req.headers.Get("Authorization");
    if (value.empty()) return false;
    if (FactoryState()) {
      rec.auth_refusal = "no root password set";
      return false;
    }
    // The scheme name is matched without regard to case; the six characters include the space, so
    // substr(6) is the encoded part.
    if (Lower(value.substr(0, 6)) == "basic ") {
      rec.auth_scheme = "Basic";
      if (scheme != AuthScheme::kBasic) {
        rec.auth_refusal = "basic not offered";
        return false;
      }
      auto decoded = base64::Decode(value.substr(6));
      if (!decoded) {
        rec.auth_refusal = "malformed basic";
        return false;
      }
      // Split at the first colon, so a password may contain colons: "ann:a:b" is user ann with
      // password "a:b". Without a colon the password is empty.
      size_t colon = decoded->find(':');
      std::string user = decoded->substr(0, colon);
      std::string pwd = colon == std::string::npos ? "" : decoded->substr(colon + 1);
      auto it = accounts.find(user);
      if (it == accounts.end() || it->second != pwd) {
        rec.auth_refusal = "wrong user or password";
        return false;
      }
      rec.user = user;
      return true;
    }
    auto answer = ParseDigestAnswer(value);
    if (!answer) {
      rec.auth_refusal = "unreadable authorization";
      return false;
    }
    rec.auth_scheme = "Digest";
    if (scheme != AuthScheme::kDigest) {
      rec.auth_refusal = "digest not offered";
      return false;
    }
    // A missing nonce is treated like an unknown one, so both end in the same refusal.
    auto nonce = answer->find("nonce");
    auto issued = nonce == answer->end() ? nonces.end() : nonces.find(nonce->second);
    if (issued == nonces.end()) {
      rec.auth_refusal = "nonce not issued";
      return false;
    }
    auto user = answer->find("username");
    auto acct = user == answer->end() ? accounts.end() : accounts.find(user->second);
    if (acct == accounts.end()) {
      rec.auth_refusal = "unknown user";
      return false;
    }
    // The realm is the one sent with this nonce, so a later change of challenge_serial does not
    // spoil answers to earlier challenges. qop and opaque come from the current options.
    DigestChallenge ch{issued->second.realm, issued->first, opts.qop, opts.opaque};
    DigestVerdict v = CheckDigest(*answer, ch, req.method, req.target, acct->second);
    rec.nc = v.nc;
    if (!v.ok) {
      rec.auth_refusal = v.reason;
      return false;
    }
    // The count is stored only after the digest has been verified, so a failed attempt does not
    // use it up. It is lowered first because "0000000A" and "0000000a" are the same count. An
    // answer without a count skips this check.
    if (!v.nc.empty() && !issued->second.ncs.insert(Lower(v.nc)).second) {
      rec.auth_refusal = "nonce count replayed";
      return false;
    }
    rec.user = v.username;
    return true;
  }

  // The answer to one request; the lock is held.
  http::Response Handle(const http::Request& req, SeenRequest& rec,
                        std::unique_lock<std::mutex>& lock) {
    // An entry for the exact path wins over "*"; with neither, the result is the map's end.
    auto find = [&](const auto& m) {
      auto it = m.find(req.path);
      return it != m.end() ? it : m.find("*");
    };
    if (auto s = find(slow); s != slow.end()) {
      // Copied because wait_for releases the lock: other requests are served meanwhile and the
      // entry may change or go. What is read below is the state after the wait.
      auto delay = s->second;
      ++held;
      cv.wait_for(lock, delay, [&] { return stopping; });
      --held;
    }
    std::map<std::string, std::string> args;
    // Later values replace earlier ones, so a repeated name keeps its last value and a form body
    // overrides the query.
    for (const auto& [k, v] : req.query) args[k] = v;
    // Multipart and JSON bodies are not forms; handlers read them from the request itself.
    if (req.method == "POST" &&
        req.headers.Get("Content-Type").find("multipart/") == std::string::npos &&
        req.headers.Get("Content-Type").find("json") == std::string::npos) {
      for (auto& [k, v] : ParseForm(req.body)) args[k] = v;
    }
    bool add_root =
        req.path == "/tarn-cgi/pwdgrp.cgi" && args["action"] == "add" && args["user"] == "root";
    // Adding root must be open in the factory state, since Authorize refuses everything until root
    // exists.
    bool open = (FactoryState() && add_root) || open_paths.count(req.path) || open_paths.count("*");
    if (!open) {
      rec.authorized = Authorize(req, rec);
      if (!rec.authorized) return Unauthorized();
    }
    // Checked after authorization, so a client without valid credentials gets the 401 and not the
    // configured refusal.
    if (auto r = find(refusals); r != refusals.end()) return Text(r->second.status, r->second.body);
    auto route = routes.find(req.path);
    if (route == routes.end()) return Text(404, "404 Not Found\n");
    return route->second(*this, req, args);
  }

  // --- the device's CGIs ---

  http::Response UserAction(std::map<std::string, std::string> args, bool legacy) {
    const std::string action = args["action"];
    const std::string user = args["user"];
    // One to 32 characters: letters, digits, '_', '.' and '-'.
    auto valid_name = [](const std::string& u) {
      return !u.empty() && u.size() <= 32 && std::all_of(u.begin(), u.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.' || c == '-';
      });
    };
    // Here and below, failures are also sent with status 200; only the "Error:" text tells them
    // from success.
    if (action == "get") return Text(200, Listing());
    std::vector<std::string> gs;
    // grp holds one group and sgrp a colon-separated list: grp=users with sgrp=viewer:ptz gives
    // users, viewer and ptz.
    if (!args["grp"].empty()) gs.push_back(args["grp"]);
    for (const auto& g : Split(args["sgrp"], ':')) gs.push_back(g);
    if (action == "add") {
      if (!valid_name(user)) return Text(200, "Error: invalid user name\n");
      if (args["pwd"].empty()) return Text(200, "Error: a password is required\n");
      if (accounts.count(user))
        return Text(200, fmt::format("Error: account {} already exists\n", user));
      AddAccount(user, args["pwd"], gs);
      return Text(200, fmt::format("Created account {}.\n", user));
    }
    if (action == "update") {
      auto it = accounts.find(user);
      if (it == accounts.end())
        return Text(200, fmt::format("Error: account {} does not exist\n", user));
      // Uses count because args["pwd"] would insert the key: an absent password leaves the old one
      // in place, while an empty one is an error.
      if (args.count("pwd")) {
        if (args["pwd"].empty()) return Text(200, "Error: a password is required\n");
        it->second = args["pwd"];
      }
      // Only the legacy path changes groups, and it replaces the old memberships. On the other
      // path the groups are ignored and the answer is still "Modified".
      if (legacy && !gs.empty()) AddAccount(user, it->second, gs);
      return Text(200, fmt::format("Modified account {}.\n", user));
    }
    if (action == "remove") {
      // Without root the device would be back in the factory state.
      if (user == "root") return Text(200, "Error: the root account cannot be removed\n");
      if (!accounts.erase(user))
        return Text(200, fmt::format("Error: account {} does not exist\n", user));
      for (auto& [g, us] : groups) us.erase(std::remove(us.begin(), us.end(), user), us.end());
      return Text(200, fmt::format("Removed account {}.\n", user));
    }
    return Text(200, "Error: unknown action\n");
  }

  http::Response ParamAction(std::map<std::string, std::string> args) {
    const std::string action = args["action"];
    // Names are accepted with or without the leading "root.".
    auto full = [](std::string n) { return n.rfind("root.", 0) == 0 ? n : "root." + n; };
    if (action == "list") {
      std::vector<std::string> lines;
      std::string errors_text;
      // Without a group the device lists every parameter.
      if (args["group"].empty()) {
        for (const auto& [name, value] : params) lines.push_back(name + "=" + value);
      }
      // An empty group argument splits into nothing, so this loop adds no lines to the full
      // listing above.
      for (const auto& g : Split(args["group"], ',')) {
        std::string prefix = full(g);
        bool any = false;
        for (const auto& [name, value] : params) {
          // The added dot keeps the match to whole name parts: group Image covers root.Image and
          // root.Image.I0 but not root.ImageSource.
          if (name == prefix || name.rfind(prefix + ".", 0) == 0) {
            lines.push_back(name + "=" + value);
            any = true;
          }
        }
        // An unknown group gives an error line in its place, and the remaining groups are still
        // listed.
        if (!any) lines.push_back(fmt::format("# Error: Error -1 getting param in group '{}'", g));
      }
      std::string out;
      for (size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        // The last line gets its ending only if param_final_line_end is set; the others have it in
        // any case.
        if (i + 1 < lines.size() || param_final_line_end) out += param_line_end;
      }
      return Text(200, out);
    }
    if (action == "update") {
      // Checks every name before the second loop writes, so one unknown parameter leaves all of
      // them unchanged.
      for (const auto& [k, v] : args) {
        if (k == "action" || k == "usergroup") continue;
        auto it = params.find(full(k));
        if (it == params.end())
          return Text(200, fmt::format("# Error: Error setting '{}' to '{}'!\n", k, v));
      }
      for (const auto& [k, v] : args) {
        if (k == "action" || k == "usergroup") continue;
        params[full(k)] = v;
      }
      return Text(200, "OK\n");
    }
    return Text(200, "# Error: unknown action\n");
  }

  // Without a resolution, a missing "" image gives 404; a named resolution that has no image gives
  // 400.
  http::Response Image(const std::map<std::string, std::string>& args) {
    auto res = args.find("resolution");
    std::string key = res == args.end() ? "" : res->second;
    auto it = images.find(key);
    if (it == images.end()) {
      return Text(res == args.end() ? 404 : 400,
                  fmt::format("Error: resolution {} not supported\n", key));
    }
    http::Response r;
    r.status = 200;
    r.body = it->second;
    r.headers.Set("Content-Type", "image/jpeg");
    return r;
  }

  void InstallAppRoutes();
  void InstallOrvilexRoutes();
  std::string metrics_document = "metrics";
  int metrics_answer = 0;
  // The metrics answer breaks its framing (the relays rewrite it). Under mu.
  bool ReframesLocked() const;
  std::size_t metrics_oversized = 0;

  // Assigning to a path that already has a route replaces it, so the order of these steps matters
  // if two of them set the same path.
  void InstallRoutes() {
    InstallAppRoutes();
    InstallOrvilexRoutes();
    routes["/tarn-cgi/admin/pwdgrp.cgi"] = [](Impl& d, const http::Request&, const auto& args) {
      return d.UserAction(args, true);
    };
    routes["/tarn-cgi/pwdgrp.cgi"] = [](Impl& d, const http::Request& req, const auto& args) {
      // Without the current user API, only POST is refused as not found; other methods still reach
      // UserAction.
      if (req.method == "POST" && !d.opts.current_user_api) return Text(404, "404 Not Found\n");
      return d.UserAction(args, false);
    };
    auto param = [](Impl& d, const http::Request&, const auto& args) {
      return d.ParamAction(args);
    };
    routes["/tarn-cgi/admin/param.cgi"] = param;
    routes["/tarn-cgi/param.cgi"] = param;
    routes["/tarn-cgi/jpg/image.cgi"] = [](Impl& d, const http::Request&, const auto& args) {
      return d.Image(args);
    };
    routes["/tarn-cgi/restart.cgi"] = [](Impl& d, const http::Request&, const auto&) {
      ++d.restarts;
      return Text(200, "OK\n");
    };
    // Clears the accounts too, so the next requests meet a device in the factory state, where root
    // must be added first.
    routes["/tarn-cgi/hardfactorydefault.cgi"] = [](Impl& d, const http::Request&, const auto&) {
      ++d.factory_defaults;
      d.ResetUsers("");
      d.params = d.initial_params;
      // Has to follow the copy above, which would otherwise bring back the initial version.
      d.params["root.Properties.Firmware.Version"] = d.firmware.active;  // the image stays
      return Text(200, "OK\n");
    };
    InstallDevicetoolsRoutes();
    InstallWebRTCRoutes();
    InstallCoreDumpRoutes();
  }

  // Holds mu for the whole request except while Handle waits on a slow path, so handlers run one
  // at a time. Each request is recorded with its final status, refused ones included.
  http::Response Serve(http::Request& req) {
    std::unique_lock lock(mu);
    SeenRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    // Lower-case names let tests look headers up in one spelling; of a repeated header only the
    // last value is kept.
    for (const auto& [k, v] : req.headers) rec.headers[Lower(k)] = v;
    rec.body = req.body;
    http::Response r = Handle(req, rec, lock);
    rec.status = r.status;
    seen.push_back(std::move(rec));
    // Devices do not keep connections for the system: it never reuses them either.
    return r;
  }

  bool ShouldDrop(std::string_view target) {
    std::lock_guard l(mu);
    // Comes before the counters, so connections closed while offline or rebooting do not use up
    // any drops.
    if (offline || std::chrono::steady_clock::now() < rebooting_until) return true;
    std::string path(target.substr(0, target.find('?')));
    // One connection uses up one count at most, from the most specific key that has any left. With
    // "/a" at 1 and "*" at 1, the first two connections for "/a?x=1" are dropped, by "/a" and then
    // by "*", and the third passes. An unreadable connection has the target "", so a path entry
    // does not match it but "*" does.
    for (const std::string& key : {std::string(target), path, std::string("*")}) {
      auto it = drops.find(key);
      if (it != drops.end() && it->second > 0) {
        --it->second;
        return true;
      }
    }
    return false;
  }
};

}  // namespace simdevice
