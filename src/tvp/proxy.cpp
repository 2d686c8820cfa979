/*
 * Admits a request once its cloud token passes, forwards it to the local web server under a digest
 * session, and queues telemetry about the outcome. Run starts one background thread that keeps the
 * key set current and one that sends the queue in batches, then serves until stopped. These
 * threads meet the request threads through mu_ and cv_, which cover the telemetry queue and the
 * refresh flag raised by the token checker. The digest session has its own lock, held while a
 * header is computed or the session renewed, but not during the calls to the device.
 */
#include "tvp/proxy.h"

#include <fmt/format.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <random>

#include "base/log/log.h"
#include "base/utils/settings.h"
#include "base/utils/threadname.h"
#include "http/server.h"

namespace tvp {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxWaitingItems = 10000;
// Also the queue length at which Track wakes the sender before its 10 s are up.
constexpr std::size_t kBatch = 1024;

// A variable set to the empty string counts as unset, so a default cannot be cleared through the
// environment.
std::string Env(const char* name, std::string fallback) {
  auto v = utils::LookupEnv(name);
  return v && !v->empty() ? *v : fallback;
}

http::client::Options ClientOptions(std::chrono::milliseconds timeout) {
  http::client::Options o;
  o.proxy = "";
  o.keep_alive = false;
  o.timeout = timeout;
  o.connect_timeout = std::chrono::seconds(10);
  // 16 MiB, or 16 × 1,048,576 = 16,777,216 bytes. Handle passes the body on as one string, so this
  // bounds what one answer can hold.
  o.max_response_body_bytes = 16u << 20;
  o.max_response_header_bytes = 64 * 1024;
  return o;
}

}  // namespace

Settings SettingsFromEnv() {
  Settings s;
  s.listen = Env("TARN_SC_TVP_LISTEN", s.listen);
  s.upstream = Env("TARN_SC_TVP_UPSTREAM", s.upstream);
  s.password_file = Env("TARN_SC_TVP_PASSWORD_FILE", s.password_file);
  s.authorizer_stage = Env("TARN_SC_TVP_AUTHORIZER_STAGE", s.authorizer_stage);
  s.authorizer_prod = Env("TARN_SC_TVP_AUTHORIZER_PROD", s.authorizer_prod);
  s.telemetry_url = Env("TARN_SC_TVP_TELEMETRY_URL", s.telemetry_url);
  s.instrumentation_key = Env("TARN_SC_TVP_INSTRUMENTATION_KEY", s.instrumentation_key);
  return s;
}

// Members are initialised in the order of their declaration, so settings_ must stay declared
// before upstream_ and cloud_, which read their timeouts from it. The callback uses mu_ and cv_,
// which are constructed after jwt_, so it may run only once construction is done.
Proxy::Proxy(std::string org_id, std::string dev_iam_id, std::string cloud_env, std::string version,
             std::string track, Settings settings)
    : cloud_env_(std::move(cloud_env)),
      version_(std::move(version)),
      track_(std::move(track)),
      run_id_(boost::uuids::to_string(boost::uuids::random_generator()())),
      settings_(std::move(settings)),
      jwt_(std::move(org_id), std::move(dev_iam_id), {},
           [this] {
             // Only raises the flag and wakes the key thread, which does the fetch itself.
             std::lock_guard l(mu_);
             refresh_ = true;
             cv_.notify_all();
           }),
      upstream_(ClientOptions(settings_.upstream_timeout)),
      cloud_(ClientOptions(settings_.fetch_timeout)) {
  while (!settings_.upstream.empty() && settings_.upstream.back() == '/')
    settings_.upstream.pop_back();
}

Proxy::~Proxy() = default;

// "dev" and "stage" share one authorizer; any other value, an empty one included, selects
// production.
std::string Proxy::KeySetURL() const {
  return (cloud_env_ == "dev" || cloud_env_ == "stage" ? settings_.authorizer_stage
                                                       : settings_.authorizer_prod) +
         "/jwks";
}

std::size_t Proxy::PendingTelemetry() {
  std::lock_guard l(mu_);
  return items_.size();
}

// Builds the item before taking mu_, so a request holds the lock only for the queueing. The three
// common properties overwrite any of the same name passed in.
void Proxy::Track(const std::string& method, const std::string& path, long long micros,
                  const std::string& result, nlohmann::json properties) {
  properties["track"] = track_;
  properties["hostAppName"] = "Device Controller embedded in SC";
  properties["hostAppVersion"] = version_;
  // A result counts as a success when it has three characters and the first is below '4': "204"
  // and "302" do, "401" and "502" do not.
  nlohmann::json item{{"name", "Microsoft.ApplicationInsights.Request"},
                      {"iKey", settings_.instrumentation_key},
                      {"tags", {{"ai.cloud.role", "TVP"}, {"ai.cloud.roleInstance", run_id_}}},
                      {"data",
                       {{"baseType", "RequestData"},
                        {"baseData",
                         {{"name", method + " " + path},
                          {"duration", fmt::format("{}us", micros)},
                          {"responseCode", result},
                          {"success", result.size() == 3 && result[0] < '4'},
                          {"properties", std::move(properties)}}}}}};
  std::lock_guard l(mu_);
  if (items_.size() >= kMaxWaitingItems) items_.pop_front();
  items_.push_back(std::move(item));
  // The key thread waits on the same cv_, so waking a single waiter could reach it instead of the
  // sender; its own predicate sends it back to sleep.
  if (items_.size() >= kBatch) cv_.notify_all();
}

// Waits for a full batch, 10 s or stop, takes at most 1024 items under the lock and posts them
// without it, so a slow relay does not block Track. With 1500 waiting, 1024 go out and 476 stay
// for the next round. A batch that fails is logged and not queued again.
void Proxy::SendTelemetry(std::stop_token stop) {
  for (;;) {
    std::vector<nlohmann::json> batch;
    {
      std::unique_lock l(mu_);
      cv_.wait_for(l, stop, std::chrono::seconds(10), [&] { return items_.size() >= kBatch; });
      while (!items_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    if (!batch.empty()) {
      std::string body;
      for (const auto& i : batch) body += i.dump() + "\n";
      http::client::Request r;
      r.method = "POST";
      r.url = settings_.telemetry_url + "/v2/track";
      r.header.Set("Content-Type", "application/x-json-stream");
      r.body = std::move(body);
      r.stop = stop;
      if (auto res = cloud_.Do(r); !res)
        logging::Debugf("telemetry not sent: {}", res.error().Message());
    }
    if (stop.stop_requested()) return;
  }
}

// Fetches at once, then sleeps for 24 h after a success, 10 min after a failure with keys already
// loaded, and the growing back-off while there are none. SetKeys is reached only with a parsed
// set, so a failed refresh leaves the old keys in use.
void Proxy::FetchKeys(std::stop_token stop) {
  std::mt19937_64 rng(std::random_device{}());
  auto backoff = settings_.min_backoff;
  bool loaded = false;
  for (;;) {
    http::client::Request r;
    r.url = KeySetURL();
    r.stop = stop;
    const auto start = Clock::now();
    auto res = cloud_.Do(r);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    nlohmann::json dep{{"type", "HTTPS"},
                       {"target", "Tokenizer"},
                       {"name", "FetchPublicKeySet"},
                       {"duration", micros}};
    // Starts as an error, so a request without an answer or with a status other than 200 takes the
    // failure path below.
    errors::Result<std::shared_ptr<const KeySet>> set = errors::Fail("no answer");
    if (res && res->status_code == 200) set = KeySet::Parse(res->body);
    if (res) dep["resultCode"] = std::to_string(res->status_code);
    if (!res || !set)
      dep["properties"] = {{"error", !res ? res.error().Message() : set.error().Message()}};
    {
      std::lock_guard l(mu_);
      if (items_.size() >= kMaxWaitingItems) items_.pop_front();
      items_.push_back({{"name", "Microsoft.ApplicationInsights.RemoteDependency"}, {"data", dep}});
    }
    std::chrono::milliseconds wait;
    if (set) {
      // mu_ is not held here, so this side never nests it with the checker's own lock.
      jwt_.SetKeys(*set);
      loaded = true;
      backoff = settings_.min_backoff;
      wait = std::chrono::hours(24);
    } else {
      // A back-off of 4 s becomes a wait of 2 to 6 s, which keeps devices that start together from
      // asking in step. The 512 s cap applies before the jitter, so a wait can reach 768 s.
      const double jitter = std::uniform_real_distribution<double>(0.5, 1.5)(rng);
      wait = loaded ? std::chrono::minutes(10)
                    : std::chrono::milliseconds(
                          static_cast<long long>(static_cast<double>(backoff.count()) * jitter));
      if (!loaded)
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(512));
    }
    std::unique_lock l(mu_);
    // A token naming an unknown key asks for a refresh, at most every 10 min.
    cv_.wait_for(l, stop, wait, [&] {
      // Before the first success the flag has no effect, so tokens cannot cut the back-off short.
      return refresh_ && loaded && Clock::now() - last_refresh_ >= std::chrono::minutes(10);
    });
    if (stop.stop_requested()) return;
    // Done whatever ended the wait, so a daily fetch or a retry starts the 10 min anew as well.
    refresh_ = false;
    last_refresh_ = Clock::now();
  }
}

// Tries once with the current session and, only on a 401, builds a new session from the device's
// challenge and tries a second time. Any other first result, a transport error included, is
// returned as it is.
errors::Result<http::client::Response> Proxy::Forward(const http::Request& req) {
  auto send = [&](const std::optional<std::string>& auth) {
    http::client::Request r;
    r.method = req.method;
    r.url = settings_.upstream + req.target;
    for (const auto& [name, value] : req.headers) {
      // Authorization holds the cloud token, which is not meant for the device; the others
      // describe the incoming connection, not the new one.
      if (http::EqualFold(name, "Authorization") || http::EqualFold(name, "Host") ||
          http::EqualFold(name, "Content-Length") || http::EqualFold(name, "Connection") ||
          http::EqualFold(name, "Transfer-Encoding"))
        continue;
      r.header.Add(name, value);
    }
    r.header.Add("X-Forwarded-Host", req.headers.Get("Host"));
    r.header.Add("X-Origin-Host", settings_.upstream.substr(settings_.upstream.find("//") + 2));
    if (auth) r.header.Set("Authorization", *auth);
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") r.body = req.body;
    return upstream_.Do(r);
  };
  std::optional<std::string> auth;
  {
    std::lock_guard l(digest_mu_);
    // Each use of a session moves its nonce count on, so the lock gives concurrent requests
    // different counts.
    auto a = session_.Authorization(req.method, req.target);
    if (!a) return errors::Fail(a.error());
    auth = *a;
  }
  auto res = send(auth);
  if (!res || res->status_code != 401) return res;
  // The device asked anew (first request, restart, stale nonce): a new session.
  logging::Debugf("Outdated digest auth");
  auto challenge = ParseDigestChallenge(res->header.Values("WWW-Authenticate"));
  if (!challenge)
    logging::Errorf("Error extracting digest challenge: {}", challenge.error().Message());
  {
    // Requests refused at the same time each build a session from their own challenge; the last
    // one stored stays.
    std::lock_guard l(digest_mu_);
    DigestSession fresh;
    // Read once, without retries: waiting does not bring a missing file back, and the
    // waits would hold every request behind digest_mu_.
    auto ha1 = ReadDigestUser(settings_.password_file, fresh.username);
    if (!ha1) logging::Errorf("Error while reading digest file: {}", ha1.error().Message());
    fresh.ha1 = ha1.value_or("");
    fresh.challenge = challenge ? std::optional<DigestChallenge>(*challenge)
                                : std::optional<DigestChallenge>(DigestChallenge{});
    auto a = fresh.Authorization(req.method, req.target);
    if (!a) return errors::Fail(a.error());
    auth = *a;
    // Stored after the header was computed, so the count already includes this retry, and a
    // failure above leaves the old session in place.
    session_ = std::move(fresh);
  }
  auto again = send(auth);
  if (!again || again->status_code == 401) {
    Track(req.method, req.path, 0, "401", {{"digestfailed", "true"}});
    logging::Errorf("digest auth failed, error: {}, status code: {}, body: {}",
                    again ? "<nil>" : again.error().Message(), again ? again->status_code : 0,
                    again ? again->body : "");
    // A transport error on the retry also ends as this 500, while on the first try it becomes a
    // 502 in Handle. Handle tracks the 500 too, so this path leaves two items.
    http::client::Response failed;
    failed.status_code = 500;
    return failed;
  }
  return again;
}

// The order matters: without keys no token can be judged, hence a 500 and not a 401, and the body
// size is looked at only after the token, so an unauthorised caller gets 401 for a large body too.
http::Response Proxy::Handle(http::Request& req) {
  const auto start = Clock::now();
  logging::Debugf("Received request to {}", req.path);
  if (!jwt_.KeysLoaded()) {
    Track(req.method, req.path, 0, "500", {{"keyError", "true"}});
    logging::Infof("Error retrieving public keyset");
    return http::Response::Text(500, "Key error");
  }
  if (auto e = IsValidToken(jwt_, req.headers.Get("Authorization"))) {
    Track(req.method, req.path, 0, "401", {{"TokenError", std::to_string(e->code)}});
    return http::Response::Text(401, "Request did not contain a valid token");
  }
  if (req.body_too_large) return http::Response::Error(413);
  // CgiDuration counts from here in milliseconds and so covers the forwarding alone; the item's
  // own duration counts from start in microseconds and includes the token test.
  const auto sent = Clock::now();
  auto res = Forward(req);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  if (!res) {
    // A client that went away gets this 502 too: it never reaches it, and the telemetry
    // item says what happened.
    Track(req.method, req.path, 0, "502", {{"error", res.error().Message()}});
    logging::Errorf("http: proxy error: {}", res.error().Message());
    return http::Response{.status = 502};
  }
  Track(
      req.method, req.path, micros, std::to_string(res->status_code),
      {{"CgiDuration",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count())}});
  http::Response out;
  out.status = res->status_code;
  // Authentication-Info belongs to the digest exchange with the device, and the other three
  // describe the upstream message. The comparison is exact, so it relies on Fields() giving the
  // names in this spelling.
  for (const auto& [name, values] : res->header.Fields()) {
    if (name == "Authentication-Info" || name == "Content-Length" || name == "Transfer-Encoding" ||
        name == "Connection")
      continue;
    // One header per value, so repeated ones such as Set-Cookie are not joined.
    for (const auto& v : values) out.headers.Add(name, v);
  }
  out.body = std::move(res->body);
  return out;
}

errors::Status Proxy::Run(std::stop_token stop) {
  const auto colon = settings_.listen.rfind(':');
  http::ServerOptions o;
  o.host = settings_.listen.substr(0, colon);
  o.port = static_cast<uint16_t>(std::stoi(settings_.listen.substr(colon + 1)));
  o.limits.max_body_bytes = settings_.max_body_bytes;
  // Listening comes before the threads, so a failure here returns with nothing to stop. Requests
  // that arrive before the first key set get the 500 of Handle.
  auto srv = http::Server::Listen(std::move(o), [this](http::Request& r) { return Handle(r); });
  if (!srv) return errors::Fail(srv.error());
  logging::Infof("listening to {}", settings_.listen);
  std::jthread keys([this](std::stop_token st) {
    utils::SetThreadName("tvp-keys");
    FetchKeys(st);
  });
  std::jthread telemetry([this](std::stop_token st) {
    utils::SetThreadName("tvp-telemetry");
    SendTelemetry(st);
  });
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  // The predicate is never true, so only stop ends the wait; m guards no data. The server is shut
  // down while both threads still run, and the jthreads are then stopped and joined as they go out
  // of scope.
  cv.wait(l, stop, [] { return false; });
  (void)(*srv)->Shutdown(std::chrono::seconds(5));
  return {};
}

}  // namespace tvp
