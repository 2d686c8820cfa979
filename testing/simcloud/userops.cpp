/*
 * Takes in posted user events over TLS and keeps them only when the client certificate, the
 * identity headers and the body pass. Serve runs on the server that Start opens, and it holds the
 * mutex for the whole request, so a status set by the test applies to whole requests. Each request
 * is counted on arrival, whatever its outcome, while a refusal also leaves a text.
 */
#include "testing/simcloud/userops.h"

#include <fmt/format.h>

#include "testing/simcloud/tls.h"

namespace simcloud {

namespace {

// Lets two PEM texts compare equal when they differ only in line endings or wrapping.
std::string WithoutSpace(std::string s) {
  std::erase_if(s, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  return s;
}

}  // namespace

errors::Result<std::unique_ptr<UserOperations>> UserOperations::Start(
    const std::string& clientCert) {
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<UserOperations> u(new UserOperations());
  u->clientCert_ = WithoutSpace(clientCert);
  auto l = NewLoopbackTLS("simulated user-operations CA");
  if (!l) return errors::Fail(l.error());
  u->caPEM_ = l->caPEM;
  http::ServerOptions opts;
  opts.tls = l->server;
  // The site's cloud certificate comes from a signer the test does not hold: it is compared
  // whole instead of verified.
  opts.tls->client_auth = http::ClientAuth::kRequest;
  UserOperations* raw = u.get();
  auto server =
      http::Server::Listen(std::move(opts), [raw](http::Request& req) { return raw->Serve(req); });
  if (!server) return errors::Fail(server.error());
  u->server_ = std::move(*server);
  return u;
}

UserOperations::~UserOperations() {
  if (server_) (void)server_->Shutdown();
}

std::string UserOperations::BaseURL() const {
  return fmt::format("https://{}", server_->Address());
}

void UserOperations::SetStatus(int status) {
  std::lock_guard l(mu_);
  status_ = status;
}
std::vector<nlohmann::json> UserOperations::Events() const {
  std::lock_guard l(mu_);
  return events_;
}
int UserOperations::Count() const {
  std::lock_guard l(mu_);
  return count_;
}
std::vector<std::string> UserOperations::Refusals() const {
  std::lock_guard l(mu_);
  return refusals_;
}

http::Response UserOperations::Serve(const http::Request& req) {
  std::lock_guard l(mu_);
  ++count_;
  auto refuse = [&](std::string why) {
    refusals_.push_back(why);
    return http::Response::Text(400, why);
  };
  if (req.path != "/registeruseroperations" || req.method != "POST") return refuse("request");
  if (!req.tls || req.tls->peer_certificate_pem.empty()) return refuse("no client certificate");
  // Either text may contain the other, so a chain on one side matches its single certificate on
  // the other. The check for an empty peer certificate has to come first, because an empty text is
  // found in every string.
  if (WithoutSpace(req.tls->peer_certificate_pem).find(clientCert_) == std::string::npos &&
      clientCert_.find(WithoutSpace(req.tls->peer_certificate_pem)) == std::string::npos) {
    return refuse("client certificate");
  }
  for (const char* name : {"X-Tarn-Qlx-Org-Id", "X-Tarn-Qlx-Site-Id"}) {
    if (req.headers.Get(name).empty()) return refuse(name);
  }
  // With exceptions off, bad JSON comes back as a discarded value and is refused like a body that
  // is no array.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_array()) return refuse("body");
  // The simulated failure comes before anything is stored, so events that are sent again after a
  // 500 are not kept twice.
  if (status_ != 0 && status_ != 200) return http::Response::Text(status_, "simulated failure");
  for (auto& e : body) events_.push_back(e);
  return http::Response::Text(200, "");
}

}  // namespace simcloud
