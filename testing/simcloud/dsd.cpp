/*
 * Answers the cloud's software functions from tables that a test fills in. Requests reach Serve
 * through the server that Start opens or from another host that calls it directly. Serve records
 * the request, applies a delay or hold, then uses up queued failures and raw bodies, and turns to
 * the tables last, through Answer and SoftwareInfo. Setters and requests share the tables under
 * one mutex, so a test can change them while a client is running.
 */
#include "testing/simcloud/dsd.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "testing/certs/certs.h"
#include "testing/simcloud/tls.h"

namespace simcloud {
namespace {

// Used both to build BaseURL and to strip the prefix in Serve, so the two can't drift apart.
constexpr const char* kBasePath = "/deviceSoftwareDeploy";

// Without a hash of its own, version 10.12.100 is listed with "sha256:10.12.100".
nlohmann::json FirmwareJSON(const DSDFunctions::Firmware& f) {
  return {{"firmwareId", f.id},
          {"firmwareVersion", f.version},
          {"track", f.track},
          {"externalLtsName", f.external_lts_name},
          {"urlToBin", f.url},
          {"apiKeyToBin", "bin-key"},
          {"hash", f.hash.empty() ? "sha256:" + f.version : f.hash},
          {"isLatest", f.is_latest},
          {"releaseNotesPath", "/notes/" + f.version}};
}

}  // namespace

errors::Result<std::unique_ptr<DSDFunctions>> DSDFunctions::Start(std::string sn_key,
                                                                  std::string sw_key, bool tls) {
  // The constructor is private, so make_unique can't reach it.
  std::unique_ptr<DSDFunctions> f(new DSDFunctions(std::move(sn_key), std::move(sw_key)));
  // The handler keeps this plain pointer. It stays valid when the unique_ptr is moved to the
  // caller, as the object itself doesn't move, and the object owns the server that calls the
  // handler.
  DSDFunctions* raw = f.get();
  http::ServerOptions opts;
  if (tls) {
    auto t = NewLoopbackTLS("simcloud CA");
    if (!t) return errors::Fail(t.error());
    opts.tls = t->server;
    f->ca_pem_ = t->caPEM;
    f->tls_ = true;
  }
  // A request may arrive before server_ is assigned below; Serve doesn't use server_, so that does
  // no harm.
  auto server =
      http::Server::Listen(std::move(opts), [raw](http::Request& req) { return raw->Serve(req); });
  if (!server) return errors::Fail(server.error());
  f->server_ = std::move(*server);
  return f;
}

// Wakes held requests before the server is shut down, as nobody could release them afterwards.
// closing_ is set under the mutex so that a request about to wait can't miss the change.
DSDFunctions::~DSDFunctions() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  released_.notify_all();
  // server_ is null when Start failed before or while listening.
  if (server_) (void)server_->Shutdown();
}

std::string DSDFunctions::BaseURL() const {
  return fmt::format("{}://{}{}", tls_ ? "https" : "http", server_->Address(), kBasePath);
}

void DSDFunctions::SetApplications(const std::string& major_hwid,
                                   const std::string& firmware_version,
                                   std::vector<std::string> keys) {
  std::lock_guard lock(mu_);
  app_keys_[major_hwid][firmware_version] = std::move(keys);
}
void DSDFunctions::SetApplication(const std::string& key, Application app) {
  std::lock_guard lock(mu_);
  apps_[key] = std::move(app);
}
void DSDFunctions::SetSupportedApplications(nlohmann::json list) {
  std::lock_guard lock(mu_);
  supported_ = std::move(list);
}
void DSDFunctions::SetFirmwareKey(const std::string& camera_group, std::string pem) {
  std::lock_guard lock(mu_);
  firmware_keys_[camera_group] = std::move(pem);
}
void DSDFunctions::AnswerNextRaw(const std::string& path, std::string body, int count) {
  std::lock_guard lock(mu_);
  // Adds to what is already queued: a body queued twice and then another one once are answered in
  // that order over three requests.
  for (int i = 0; i < count; ++i) raw_[path].push_back(body);
}
void DSDFunctions::DelayAnswers(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_[path] = delay;
}

void DSDFunctions::HoldAnswers(const std::string& path) {
  std::lock_guard lock(mu_);
  held_.insert(path);
}

void DSDFunctions::ReleaseAnswers(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    held_.erase(path);
  }
  // Wakes the waiting requests of every function; each checks its own path again, and those still
  // held go back to waiting.
  released_.notify_all();
}

void DSDFunctions::SetSalesUnit(const std::string& serial, std::int64_t sales_unit) {
  std::lock_guard lock(mu_);
  sales_units_[serial] = sales_unit;
}
void DSDFunctions::SetModelInfo(std::int64_t sales_unit, nlohmann::json info) {
  std::lock_guard lock(mu_);
  model_info_[sales_unit] = std::move(info);
}
void DSDFunctions::SetModel(const std::string& major_hwid, Model model) {
  std::lock_guard lock(mu_);
  models_[major_hwid] = std::move(model);
}
void DSDFunctions::AddStrayPair(const std::string& serial, std::int64_t sales_unit) {
  std::lock_guard lock(mu_);
  stray_[serial] = sales_unit;
}
void DSDFunctions::FailNext(const std::string& path, int status, int count) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count; ++i) failures_[path].push_back(status);
}
void DSDFunctions::PadAnswers(const std::string& path, std::size_t size) {
  std::lock_guard lock(mu_);
  pad_[path] = size;
}
std::vector<DSDFunctions::Recorded> DSDFunctions::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
// Counts recorded requests, including those still delayed or held and those answered with a queued
// failure.
int DSDFunctions::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}
void DSDFunctions::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// A foreign path or a wrong method gets 404 before anything is recorded, so Count doesn't show it.
// An unknown function called with POST is recorded first and gets its 404 from Answer.
http::Response DSDFunctions::Serve(const http::Request& req) {
  std::string path = req.path;
  if (path.rfind(kBasePath, 0) != 0) return http::Response::Error(404);
  path = path.substr(std::string(kBasePath).size());
  const bool get = path == "/get-supported-dulos";
  if (req.method != (get ? "GET" : "POST")) return http::Response::Error(404);
  // Parsing without exceptions turns a malformed body into a discarded value, so the request can
  // still be recorded.
  nlohmann::json body =
      get ? nlohmann::json::object() : nlohmann::json::parse(req.body, nullptr, false);

  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    // Recorded before the delay and the hold, which lets a test see through Count that a request
    // is in flight.
    Recorded rec{.path = path, .body = body};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // emplace keeps the first value when a header name occurs again, also in different case.
      rec.headers.emplace(lower, value);
    }
    requests_.push_back(std::move(rec));
    if (auto d = delay_.find(path); d != delay_.end()) delay = d->second;
  }
  // Sleeps without the mutex, so other requests and the setters aren't held up.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::unique_lock lock(mu_);
  // Waiting gives up the mutex, so ReleaseAnswers can get in. Afterwards it is held to the end of
  // the function, which is why Answer and SoftwareInfo read the tables without locking.
  released_.wait(lock, [&] { return closing_ || !held_.count(path); });
  // Failures go before raw bodies: with one 503 and one raw body queued, the first request gets
  // 503 and the second the body. Both come before the key check, so they apply to requests with a
  // wrong key too.
  if (auto& q = failures_[path]; !q.empty()) {
    int status = q.front();
    q.pop_front();
    return http::Response::Text(status, fmt::format("simulated failure {}", status));
  }
  if (auto& q = raw_[path]; !q.empty()) {
    std::string raw = std::move(q.front());
    q.pop_front();
    return http::Response::Json(200, std::move(raw));
  }
  if (path == "/get-supported-dulos") return http::Response::Json(200, supported_.dump());
  if (path == "/get-pub-firmware-key") {
    auto it = firmware_keys_.find(body.value("cameraGroup", ""));
    if (it == firmware_keys_.end()) return http::Response::Text(404, "no key");
    return http::Response::Text(200, it->second);
  }
  if (body.is_discarded() || !body.is_object()) return http::Response::Text(400, "bad body");
  int status = 200;
  nlohmann::json answer = Answer(path, body, &status);
  if (status != 200) return http::Response::Text(status, answer.get<std::string>());
  std::string text = answer.dump();
  // Blanks after a JSON value are still valid JSON: an answer of 300 bytes padded to 1000 gets 700
  // of them. A longer answer is left as it is.
  if (auto p = pad_.find(path); p != pad_.end() && text.size() < p->second)
    text.append(p->second - text.size(), ' ');
  return http::Response::Json(200, std::move(text));
}

// Called with mu_ held. status comes in as 200; when it is changed, the returned value is a plain
// string, which Serve sends as text.
nlohmann::json DSDFunctions::Answer(const std::string& path, const nlohmann::json& body,
                                    int* status) {
  if (path == "/get-sn-info-v1") {
    if (body.value("key", "") != sn_key_) {
      *status = 403;
      return "wrong key";
    }
    nlohmann::json ids = nlohmann::json::object();
    for (const auto& serial : body.value("serialNumbers", std::vector<std::string>{})) {
      if (auto it = sales_units_.find(serial); it != sales_units_.end()) ids[serial] = it->second;
    }
    // Added last, so a stray pair replaces the sales unit of a serial that was asked for.
    for (const auto& [serial, id] : stray_) ids[serial] = id;
    return {{"salesUnitIds", ids}};
  }
  if (path == "/get-device-model-info-v2") {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& id : body.value("salesUnitIds", std::vector<std::string>{})) {
      // The request carries the IDs as decimal strings while the table has integer keys. For "42"
      // the answer has a member "su-42" whose "id" is the number 42; unknown IDs are left out.
      auto it = model_info_.find(std::stoll(id));
      if (it == model_info_.end()) continue;
      nlohmann::json info = it->second;
      info["id"] = it->first;
      out["su-" + id] = std::move(info);
    }
    return out;
  }
  if (path == "/get-device-sw-info-v1") {
    if (body.value("key", "") != sw_key_) {
      *status = 403;
      return "wrong key";
    }
    return SoftwareInfo(body);
  }
  *status = 404;
  return "no such function";
}

// Called with mu_ held and the key already checked. Walks the hardware IDs asked for and collects
// the firmware and application entries they refer to in two shared maps.
nlohmann::json DSDFunctions::SoftwareInfo(const nlohmann::json& body) {
  {
    nlohmann::json models = nlohmann::json::object();
    nlohmann::json map = nlohmann::json::object();
    const nlohmann::json asked = body.value("models", nlohmann::json::object());
    nlohmann::json app_map = nlohmann::json::object();
    for (const auto& [major, versions] : asked.items()) {
      nlohmann::json applications = nlohmann::json::object();
      if (auto k = app_keys_.find(major); k != app_keys_.end() && versions.is_object()) {
        // Only the version strings matter here. Asking for 10.12.100 under 7A5 gives
        // "applications" the member "10.12.100" with its keys; a version without a list is
        // dropped.
        for (const auto& [version, ids] : versions.items()) {
          (void)ids;
          auto keys = k->second.find(version);
          if (keys == k->second.end()) continue;
          // The list is copied whole, so it can name a key that applicationMap doesn't contain.
          applications[version] = keys->second;
          for (const auto& key : keys->second) {
            auto a = apps_.find(key);
            if (a == apps_.end()) continue;
            app_map[key] = {
                {"appId", a->second.id},
                {"name", a->second.name},
                {"version", a->second.version},
                {"urlToBin", a->second.url},
                {"apiKeyToBin", "app-key"},
                {"hash", a->second.hash.empty() ? "sha256:" + a->second.version : a->second.hash}};
          }
        }
      }
      auto it = models_.find(major);
      // A hardware ID without a model is listed if it has applications, and then without
      // "firmwares"; otherwise it is missing from the answer.
      if (it == models_.end()) {
        if (!applications.empty()) models[major] = {{"applications", applications}};
        continue;
      }
      nlohmann::json final_keys = nlohmann::json::array();
      nlohmann::json daily = nlohmann::json::object();
      for (const auto& f : it->second.final) {
        std::string key = fmt::format("fw-{}", f.id);
        final_keys.push_back(key);
        map[key] = FirmwareJSON(f);
      }
      for (const auto& [track, f] : it->second.daily) {
        // The key comes from the ID alone, so a daily build with the ID of a final one replaces
        // its entry in the map.
        std::string key = fmt::format("fw-{}", f.id);
        daily[track] = key;
        map[key] = FirmwareJSON(f);
      }
      models[major] = {{"firmwares", {{"final", final_keys}, {"daily", daily}}},
                       {"applications", applications}};
    }
    return {{"models", models}, {"firmwareMap", map}, {"applicationMap", app_map}};
  }
}

}  // namespace simcloud
