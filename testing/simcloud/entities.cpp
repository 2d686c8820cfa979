/*
 * Plays the cloud endpoint that takes batches of entities from a site, checks each request and
 * keeps the resulting state for tests to inspect. Serve passes a request to Handle, which
 * validates and applies it, and then holds back the answer for as long as the test asked. Tests
 * steer failures, limits and delays through the setters and read copies of what was recorded.
 * Server and test threads share this state, so access goes through mu_.
 */
#include "testing/simcloud/entities.h"

#include <openssl/sha.h>

#include <thread>

#include "base/base64/base64.h"
#include "testing/jwt/jwt.h"

namespace simcloud {
namespace {

// Base64 of the 64 raw hash bytes, not of their hex form.
std::string Digest(const std::string& body) {
  unsigned char md[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace

// While this is empty a token is still required, but its signature is not checked.
void Entities::SetSiteCertificate(const std::string& pem) {
  std::lock_guard l(mu_);
  sitePublicKeyPem_ = pem;
}
// 0 means no limit.
void Entities::SetMaxEntities(std::size_t n) {
  std::lock_guard l(mu_);
  maxEntities_ = n;
}
// 0 restores normal handling. siteID is used only with 404, whose JSON body names it.
void Entities::SetStatus(int status, std::string siteID) {
  std::lock_guard l(mu_);
  status_ = status;
  removedSite_ = std::move(siteID);
}
void Entities::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  delay_ = d;
}
// Held requests have already been recorded; only their answers wait.
void Entities::SetHold(bool held) {
  {
    std::lock_guard l(mu_);
    held_ = held;
  }
  released_.notify_all();
}
std::map<Entities::Key, Entities::Copy> Entities::Store() const {
  std::lock_guard l(mu_);
  return store_;
}
// Also holds well-formed batches that were then failed, too large or refused for an entity;
// AcceptedBodies has just the applied ones.
std::vector<std::string> Entities::Bodies() const {
  std::lock_guard l(mu_);
  return bodies_;
}
std::vector<std::string> Entities::AcceptedBodies() const {
  std::lock_guard l(mu_);
  return accepted_bodies_;
}
int Entities::Count() const {
  std::lock_guard l(mu_);
  return count_;
}
int Entities::Accepted() const {
  std::lock_guard l(mu_);
  return accepted_;
}
std::vector<std::string> Entities::Refusals() const {
  std::lock_guard l(mu_);
  return refusals_;
}

// The answer comes after the delay, but what the request carried is kept at once: a site
// that dies while it waits has been heard.
http::Response Entities::Serve(const http::Request& req) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard l(mu_);
    delay = delay_;
  }
  http::Response r = Handle(req);
  // Sleeps without mu_, so other requests and the test's reads go on meanwhile.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::unique_lock l(mu_);
  released_.wait(l, [&] { return !held_; });
  return r;
}

// Holds mu_ throughout, so it must not call the public methods that lock it.
http::Response Entities::Handle(const http::Request& req) {
  std::lock_guard l(mu_);
  ++count_;
  const auto& h = req.headers;
  // Only these 400 answers enter refusals_; simulated failures and the 413 do not.
  auto refuse = [&](std::string why) {
    refusals_.push_back("/sc/entities: " + why);
    return http::Response::Text(400, why);
  };
  if (req.method != "POST") return refuse("method");
  for (const char* name : {"X-Tarn-Qlx-Org-Id", "X-Tarn-Qlx-Site-Id", "X-Tarn-Qlx-Version",
                           "X-Tarn-Qlx-Track", "X-Tarn-Qlx-Mode"}) {
    if (h.Get(name).empty()) return refuse(name);
  }
  if (h.Get("Content-Type") != "application/json") return refuse("content type");
  if (!h.Get("Content-Encoding").empty()) return refuse("content encoding");
  if (h.Get("X-Tarn-Qlx-Digest") != "SHA512=" + Digest(req.body)) return refuse("digest");
  const std::string token = h.Get("X-Tarn-Qlx-Site-Jwt");
  if (token.empty()) return refuse("no token");
  if (!sitePublicKeyPem_.empty() &&
      !testjwt::VerifyPS512WithCertificate(token, sitePublicKeyPem_)) {
    return refuse("token signature");
  }
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("Entities") ||
      !body["Entities"].is_array()) {
    return refuse("body");
  }
  bodies_.push_back(req.body);
  if (status_ == 404) {
    return http::Response::Json(404, nlohmann::json{{"siteId", removedSite_}}.dump());
  }
  if (status_ != 0) return http::Response::Text(status_, "simulated failure");
  const auto& list = body["Entities"];
  // With a limit of 100, 100 entities pass and 101 get 413.
  if (maxEntities_ != 0 && list.size() > maxEntities_) {
    return http::Response::Text(413, "too many entities");
  }
  // Checked in a pass of its own, so a batch with one incomplete entity leaves the store
  // unchanged.
  for (const auto& e : list) {
    if (!e.contains("EntityType") || !e.contains("EntityID") || !e.contains("Data")) {
      return refuse("entity");
    }
  }
  // Applied in list order: for a repeated key the last entry wins, whatever its version. Deleting
  // an absent key does nothing.
  for (const auto& e : list) {
    Key k{e["EntityType"].get<std::string>(), e["EntityID"].get<std::string>()};
    if (e.value("Deleted", false)) {
      store_.erase(k);
      continue;
    }
    store_[k] = Copy{e.value("Version", std::int64_t{0}), e["Data"]};
  }
  ++accepted_;
  accepted_bodies_.push_back(req.body);
  return http::Response::Text(200, "");
}

}  // namespace simcloud
