/*
 * Runs an HTTPS server whose handler answers from state the test sets and records what it
 * answered. Server workers and the test share that state under one mutex. A generation counter,
 * raised with each recorded answer, and one condition variable let a test sleep until the records
 * satisfy it. A request passes silence, delay, header checks and queued failures, in that order,
 * before its path is looked at.
 */
#include "testing/simcloud/metadataevents.h"

#include <fmt/format.h>

#include "testing/jwt/jwt.h"
#include "testing/simcloud/tls.h"

namespace simcloud {

errors::Result<std::unique_ptr<MetadataEventService>> MetadataEventService::Start(
    const std::string& mqttCert) {
  std::unique_ptr<MetadataEventService> s(new MetadataEventService());
  s->mqttCert_ = mqttCert;
  auto l = NewLoopbackTLS("simulated metadata-event service CA");
  if (!l) return errors::Fail(l.error());
  s->caPEM_ = l->caPEM;
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  opts.tls = l->server;
  // Delayed answers hold a worker each: enough for a site's concurrent fetches and posts.
  opts.limits.worker_threads = 64;
  // The handler keeps this bare pointer: the object is on the heap, so its address survives the
  // move of the unique_ptr to the caller. The fields set above must be in place before Listen, as
  // requests can arrive from then on.
  MetadataEventService* raw = s.get();
  auto server =
      http::Server::Listen(std::move(opts), [raw](http::Request& req) { return raw->Serve(req); });
  if (!server) return errors::Fail(server.error());
  s->server_ = std::move(*server);
  return s;
}

MetadataEventService::~MetadataEventService() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  // Held handlers must wake before Shutdown, or they would sleep on while it waits. server_ is
  // null if Start failed.
  cv_.notify_all();
  if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
}

std::string MetadataEventService::BaseURL() const {
  return fmt::format("https://{}", server_->Address());
}

void MetadataEventService::SetSchedules(const std::string& key, std::string body) {
  std::lock_guard l(mu_);
  schedules_[key] = std::move(body);
}
void MetadataEventService::QueueStatuses(std::vector<int> statuses) {
  std::lock_guard l(mu_);
  statuses_.insert(statuses_.end(), statuses.begin(), statuses.end());
}
void MetadataEventService::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard l(mu_);
  delay_ = delay;
}
void MetadataEventService::SetSilent(bool silent) {
  {
    std::lock_guard l(mu_);
    silent_ = silent;
    ++gen_;
  }
  // Held requests and WaitFor callers share cv_ with different conditions, so waking just one
  // could pick the wrong sleeper.
  cv_.notify_all();
}
std::vector<nlohmann::json> MetadataEventService::Events() const {
  std::lock_guard l(mu_);
  return events_;
}
std::vector<std::chrono::system_clock::time_point> MetadataEventService::Arrivals() const {
  std::lock_guard l(mu_);
  return arrivals_;
}
std::vector<MetadataRequest> MetadataEventService::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}
std::vector<std::string> MetadataEventService::Refusals() const {
  std::lock_guard l(mu_);
  return refusals_;
}
int MetadataEventService::Silenced() const {
  std::lock_guard l(mu_);
  return silenced_;
}

// The generation is read before pred runs, so a change in between is not missed: if gen is 7 and
// an answer raises gen_ to 8 during pred, the wait returns at once and pred runs again. pred runs
// without mu_ because the getters it calls lock it.
bool MetadataEventService::WaitFor(const std::function<bool(const MetadataEventService&)>& pred,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard l(mu_);
      gen = gen_;
    }
    if (pred(*this)) return true;
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, deadline, [&] { return gen_ != gen; })) return false;
  }
}

http::Response MetadataEventService::Serve(const http::Request& req) {
  // Held until return except inside the cv_ waits, so the lambdas below use the records without
  // locking.
  std::unique_lock l(mu_);
  MetadataRequest seen{req.method, req.path, {}, req.body, 0};
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.headers.emplace(lower, value);
  }
  // Recording happens on answering, so Requests() is in answer order and lacks requests still
  // held.
  auto answer = [&](int status, std::string body) {
    seen.status = status;
    requests_.push_back(seen);
    ++gen_;
    cv_.notify_all();
    return http::Response::Text(status, std::move(body));
  };
  auto refuse = [&](std::string why) {
    refusals_.push_back(why);
    return answer(401, why);
  };
  if (silent_) {
    ++silenced_;
    ++gen_;
    cv_.notify_all();
    // Once silence is cleared, the request goes on through the delay and checks below like any
    // other.
    cv_.wait(l, [&] { return stopping_ || !silent_; });
    --silenced_;
    if (stopping_) return answer(503, "stopping");
  }
  if (delay_.count() > 0) {
    auto d = delay_;
    cv_.wait_for(l, d, [&] { return stopping_; });
  }
  const std::string token = req.headers.Get("X-Tarn-Qlx-Site-Jwt");
  if (token.empty()) return refuse("no site JWT");
  // An empty certificate skips only the signature check; a missing or expired token is still
  // refused.
  if (!mqttCert_.empty() && !testjwt::VerifyPS512WithCertificate(token, mqttCert_))
    return refuse("site JWT");
  // An expired token is refused as the service refuses it (a token without "exp" passes).
  if (auto claims = testjwt::Claims(token);
      claims.is_object() && claims.contains("exp") && claims["exp"].is_number() &&
      claims["exp"].get<double>() <
          static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()))
    return refuse("expired site JWT");
  if (req.headers.Get("X-Tarn-Correlation-Id").empty()) return refuse("no correlation ID");
  // Refused requests returned earlier, so they use up no queued status. With 503 queued three
  // times, the next three accepted requests fail on any path and the fourth is routed.
  if (!statuses_.empty()) {
    int status = statuses_.front();
    statuses_.pop_front();
    return answer(status, "simulated failure");
  }
  const std::string prefix = "/schedules/devices/";
  if (req.method == "GET" && req.path.rfind(prefix, 0) == 0) {
    auto it = schedules_.find(req.path.substr(prefix.size()));
    if (it == schedules_.end()) return answer(404, "device not found");
    http::Response r = answer(200, it->second);
    r.headers.Set("Content-Type", "application/json");
    return r;
  }
  if (req.method == "POST" && req.path == "/events") {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return answer(400, "body");
    events_.push_back(std::move(body));
    // Pushed under the same lock as the event, so equal indexes in both vectors belong together.
    arrivals_.push_back(std::chrono::system_clock::now());
    return answer(202, "");
  }
  return answer(404, "not found");
}

}  // namespace simcloud
