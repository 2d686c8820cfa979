// The simulated device's WebRTC application (ID 413622): its JSON API at
// local/webrtc/config.cgi, answered only while the application is installed and running.
#include <nlohmann/json.hpp>

#include "testing/simdevice/impl.h"

namespace simdevice {

using Impl = SimDevice::Impl;
using nlohmann::json;

// options holds what the test asked for and state what the calls have left behind; not_ready_left
// is the number of 503 answers still to give.
struct WebRTCState {
  WebRTCAppOptions options;
  WebRTCAppState state;
  int not_ready_left = 0;
};

namespace {

constexpr int kWebRTCAppID = 413622;

http::Response Json(const json& j) {
  http::Response r;
  r.status = 200;
  r.body = j.dump();
  r.headers.Set("Content-Type", "application/json");
  return r;
}

json Reply(const json& req, json data) {
  return {{"apiVersion", "1.0"},
          {"method", req.value("method", "")},
          {"context", req.value("context", "")},
          {"data", std::move(data)}};
}

// Like a success, an error of the API travels with HTTP status 200; a caller has to look for the
// "error" member.
json ErrorReply(const json& req, int code, const std::string& message) {
  return {{"apiVersion", "1.0"},
          {"method", req.value("method", "")},
          {"context", req.value("context", "")},
          {"error", {{"code", code}, {"message", message}}}};
}

bool Running(const Impl& d) {
  for (const auto& [name, a] : d.apps)
    if (a.ApplicationID == kWebRTCAppID && a.Status == "Running") return true;
  return false;
}

}  // namespace

// Creates the state that the three SimDevice methods below dereference unchecked, so it has to run
// before them.
void Impl::InstallWebRTCRoutes() {
  webrtc = std::make_shared<WebRTCState>();
  routes["/local/webrtc/config.cgi"] = [](Impl& d, const http::Request& req, const auto&) {
    if (!Running(d)) return Text(404, "404 Not Found\n");
    WebRTCState& w = *d.webrtc;
    if (req.method != "POST") return Text(405, "405 Method Not Allowed\n");
    // Only a POST to a running application uses up one of these, and it does so before its body is
    // read. With not_ready_calls at 2, two POSTs get a 503 and the third is handled.
    if (w.not_ready_left > 0) {
      --w.not_ready_left;
      return Text(503, "503 Service Unavailable\n");
    }
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // ends in the error below.
    json in = json::parse(req.body, nullptr, false);
    if (!in.is_object() || in.value("apiVersion", "") != "1.0" || !in.contains("method") ||
        !in["method"].is_string())
      return Json(ErrorReply(json::object(), 1000, "Invalid request"));
    const std::string method = in["method"];
    // Counted before the method is looked at, so refused and unsupported calls count too, but not
    // those answered with 503.
    ++w.state.calls[method];
    const json params = in.value("params", json::object());
    // The configuration is kept as text, and parsing an empty text would throw, so an empty object
    // stands in until one is set.
    if (method == "getConfiguration")
      return Json(Reply(in, {{"configuration", w.state.configuration.empty()
                                                   ? json::object()
                                                   : json::parse(w.state.configuration)}}));
    if (method == "createLocalCredentials") {
      const std::string user = params.value("username", ""), pwd = params.value("password", "");
      auto acct = d.accounts.find(user);
      // The credentials must match an account of the device. A refusal leaves credentials stored
      // earlier as they were.
      if (w.options.refuse_credentials || acct == d.accounts.end() || acct->second != pwd)
        return Json(ErrorReply(in, 2001, "invalid credentials"));
      w.state.local_user = user;
      w.state.local_password = pwd;
      return Json(Reply(in, json::object()));
    }
    if (method == "getPublicKey") {
      // Needs an earlier successful createLocalCredentials; without a key in the options the
      // answer is a plain HTTP 500.
      if (w.state.local_user.empty()) return Json(ErrorReply(in, 2002, "no local credentials"));
      if (w.options.public_key.empty()) return Text(500, "500 Internal Server Error\n");
      return Json(Reply(in, {{"publicKey", w.options.public_key}}));
    }
    if (method == "setConfiguration") {
      // Replaces the whole configuration; nothing is merged with the previous one.
      w.state.configuration = params.dump();
      return Json(Reply(in, json::object()));
    }
    return Json(ErrorReply(in, 1001, "Method not supported"));
  };
}

void SimDevice::SetWebRTCApp(WebRTCAppOptions options) {
  std::lock_guard l(impl_->mu);
  // Read before options is moved from. The recorded state stays; only ResetWebRTCApp clears it.
  impl_->webrtc->not_ready_left = options.not_ready_calls;
  impl_->webrtc->options = std::move(options);
}

WebRTCAppState SimDevice::WebRTCApp() const {
  std::lock_guard l(impl_->mu);
  return impl_->webrtc->state;
}

// Forgets calls, credentials and configuration, and refills the 503 count from the options, which
// stay in force.
void SimDevice::ResetWebRTCApp() {
  std::lock_guard l(impl_->mu);
  impl_->webrtc->state = {};
  impl_->webrtc->not_ready_left = impl_->webrtc->options.not_ready_calls;
}

}  // namespace simdevice
