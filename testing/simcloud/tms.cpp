/*
 * Plays the cloud's task service over loopback HTTP or HTTPS, so a test can offer tasks to a site
 * and read back what the site reported. Server requests enter at Serve, which lets Handle route
 * and record them and only then applies the delay. Tests steer and inspect the same state through
 * setters and getters, with mu_ guarding what both sides touch. A request is counted first, then
 * checked, and what is wrong with it lands in refusals_ along with a 400 answer. Queued faults
 * replace or distort single answers.
 */
#include "testing/simcloud/tms.h"

#include <fmt/format.h>

#include <regex>
#include <thread>

#include "task/update_task_status.pb.h"
#include "testing/jwt/jwt.h"
#include "testing/simcloud/tls.h"

namespace simcloud {
namespace {

constexpr const char* kProto = "application/x-protobuf";

// Builds the protobuf answer with the fault applied. The fault's status is used even when the body
// is malformed or padded, so each distortion can be combined with any status.
template <class Answer>
http::Response Proto(const Answer& a, const TaskService::Fault& f) {
  std::string body = f.malformed ? std::string("\x0a\x7f\x0a", 3) : a.SerializeAsString();
  if (f.padTo > body.size()) {
    // Unknown field 15 (bytes) pads the answer without changing what it says.
    std::string pad(f.padTo - body.size() - 6, 'p');
    body += '\x7a';
    std::size_t n = pad.size();
    // Writes the length as a varint, seven bits at a time with the lowest first, and the high bit
    // set while more follow. A length of 300 becomes 0xAC 0x02.
    do {
      unsigned char b = n & 0x7f;
      n >>= 7;
      body += static_cast<char>(n ? b | 0x80 : b);
    } while (n);
    body += pad;
  }
  http::Response r;
  r.status = f.status;
  r.headers.Set("Content-Type", kProto);
  r.body = std::move(body);
  return r;
}

}  // namespace

errors::Result<std::unique_ptr<TaskService>> TaskService::Start(bool tls, bool clientCertificates) {
  std::unique_ptr<TaskService> t(new TaskService());
  // The handler keeps this plain pointer. It stays valid when the unique_ptr is moved to the
  // caller, because the object itself does not move.
  TaskService* raw = t.get();
  http::ServerOptions opts;
  opts.limits.max_body_bytes = 64u << 20;  // entity batches of a large site
  if (tls) {
    auto l = NewLoopbackTLS("simulated task service CA");
    if (!l) return errors::Fail(l.error());
    opts.tls = l->server;
    if (clientCertificates) opts.tls->client_auth = http::ClientAuth::kRequest;
    // Must be set for TLS, since BaseURL picks https by whether caPEM_ is empty.
    t->caPEM_ = l->caPEM;
  }
  auto server =
      http::Server::Listen(std::move(opts), [raw](http::Request& req) { return raw->Serve(req); });
  if (!server) return errors::Fail(server.error());
  t->server_ = std::move(*server);
  return t;
}

TaskService::~TaskService() {
  {
    // Setting closing_ under the lock keeps a heartbeat that is about to wait from missing the
    // wake-up. Held heartbeats are let go before Shutdown, so none stays parked on released_.
    // server_ is null if Start failed early.
    std::lock_guard l(mu_);
    closing_ = true;
  }
  released_.notify_all();
  if (server_) (void)server_->Shutdown();
}

std::string TaskService::BaseURL() const {
  return fmt::format("{}://{}", caPEM_.empty() ? "http" : "https", server_->Address());
}

void TaskService::SetSiteCertificate(const std::string& pem) {
  // Until a certificate is set, Check and Heartbeat only require a token to be present and do not
  // verify its signature.
  std::lock_guard l(mu_);
  sitePublicKeyPem_ = pem;
  entities_.SetSiteCertificate(pem);
}

void TaskService::Offer(const std::string& siteID, task::GetWaitingTasksResponse::Ok::Task t) {
  std::lock_guard l(mu_);
  offered_[siteID].push_back(std::move(t));
}

// Queues the fault count times for one path, and each matching request takes one from the front.
// Task paths are given without "/tms", as in "/waiting-tasks".
void TaskService::FailNext(const std::string& path, Fault f, int count) {
  std::lock_guard l(mu_);
  for (int i = 0; i < count; ++i) faults_[path].push_back(f);
}

void TaskService::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  delay_ = d;
}

void TaskService::HoldCertifiedHeartbeats(bool hold) {
  {
    std::lock_guard l(mu_);
    holdCertified_ = hold;
  }
  released_.notify_all();
}

std::vector<std::string> TaskService::HeartbeatCertificates() const {
  std::lock_guard l(mu_);
  return heartbeatCerts_;
}

std::vector<TaskService::Update> TaskService::Updates() const {
  std::lock_guard l(mu_);
  return updates_;
}
std::vector<task::CreateExternalTaskRequest> TaskService::ExternalTasks() const {
  std::lock_guard l(mu_);
  return external_;
}
int TaskService::Count(const std::string& path) const {
  std::lock_guard l(mu_);
  // Uses find because operator[] would insert and cannot be called in a const method. Refused and
  // faulted requests are counted too.
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}
std::vector<std::string> TaskService::Refusals() const {
  std::lock_guard l(mu_);
  return refusals_;
}

// Why the request is refused, or "".
std::string TaskService::Check(const http::Request& req, const std::string& org,
                               const std::string& site) const {
  static const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto& h = req.headers;
  if (!std::regex_match(h.Get("X-Tarn-Correlation-Id"), v4)) return "correlation ID";
  if (h.Get("X-Tarn-Qlx-Org-Id") != org || h.Get("X-Tarn-Qlx-Site-Id") != site) return "identity";
  for (const char* name : {"X-Tarn-Qlx-Version", "X-Tarn-Qlx-Track", "X-Tarn-Qlx-Mode"}) {
    if (h.Get(name).empty()) return name;
  }
  if (h.Get("Accept") != kProto || h.Get("Content-Type") != kProto) return "content type";
  const std::string token = h.Get("X-Tarn-Qlx-Site-Jwt");
  if (token.empty()) return "no token";
  if (!sitePublicKeyPem_.empty() &&
      !testjwt::VerifyPS512WithCertificate(token, sitePublicKeyPem_)) {
    return "token signature";
  }
  return "";
}

http::Response TaskService::Heartbeat(const http::Request& req) {
  // A unique_lock, because the wait below has to release mu_ while the heartbeat is held.
  // Otherwise HoldCertifiedHeartbeats could never get in to release it.
  std::unique_lock l(mu_);
  ++counts_["/heartbeats"];
  if (req.tls && !req.tls->peer_certificate_pem.empty()) {
    // Recorded before the wait, so a test can see the certificate while its heartbeat is still
    // held.
    heartbeatCerts_.push_back(req.tls->peer_certificate_pem);
    released_.wait(l, [this] { return !holdCertified_ || closing_; });
  }
  const auto& h = req.headers;
  auto refuse = [&](std::string why) {
    refusals_.push_back("/heartbeats: " + why);
    return http::Response::Text(400, why);
  };
  if (req.method != "POST" || !req.body.empty()) return refuse("request");
  for (const char* name : {"X-Tarn-Qlx-Org-Id", "X-Tarn-Qlx-Site-Id", "X-Tarn-Qlx-Version",
                           "X-Tarn-Qlx-Track", "X-Tarn-Qlx-Mode"}) {
    if (h.Get(name).empty()) return refuse(name);
  }
  if (h.Get("Content-Type") != "application/json") return refuse("content type");
  const std::string token = h.Get("X-Tarn-Qlx-Site-Jwt");
  if (token.empty()) return refuse("no token");
  if (!sitePublicKeyPem_.empty() &&
      !testjwt::VerifyPS512WithCertificate(token, sitePublicKeyPem_)) {
    return refuse("token signature");
  }
  // Taken only after the checks pass, so a refused heartbeat leaves the queued fault for the next
  // one.
  if (auto& q = faults_["/heartbeats"]; !q.empty()) {
    Fault f = q.front();
    q.pop_front();
    return http::Response::Text(f.status, f.reason);
  }
  return http::Response::Text(200, "");
}

// The answer comes after the delay, but what the request reported is recorded at once: a
// site that dies while it waits has been heard.
void TaskService::ServeSoftwareFunctions(DSDFunctions* dsd) {
  // The pointer is not owned and is used after mu_ is released, so the object must outlive any
  // request that may reach it. With null, those paths answer 404.
  std::lock_guard l(mu_);
  dsd_ = dsd;
}

http::Response TaskService::Serve(const http::Request& req) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard l(mu_);
    delay = delay_;  // the delay in force when the request came
  }
  http::Response r = Handle(req);
  // Sleeps without mu_, so tests can read the recorded updates while the answer is still pending.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return r;
}

http::Response TaskService::Handle(const http::Request& req) {
  if (req.path == "/health") return http::Response::Text(200, "ok");
  if (req.path == "/heartbeats") return Heartbeat(req);
  if (auto r = uploads_.Handle(req)) return *r;
  if (req.path == "/sc/entities") return entities_.Serve(req);
  DSDFunctions* dsd = nullptr;
  {
    std::lock_guard l(mu_);
    dsd = dsd_;
  }
  if (dsd != nullptr && req.path.rfind("/deviceSoftwareDeploy/", 0) == 0) return dsd->Serve(req);
  if (req.path.rfind("/tms/", 0) != 0) return http::Response::Error(404);
  // Drops "/tms" but keeps the slash: "/tms/task-status" becomes "/task-status", the key for
  // counts_ and faults_.
  const std::string path = req.path.substr(4);

  std::lock_guard l(mu_);
  ++counts_[path];
  Fault f;
  // Unlike in Heartbeat, the fault is taken before the request is checked, so a refused request
  // uses one up as well.
  if (auto& q = faults_[path]; !q.empty()) {
    f = q.front();
    q.pop_front();
  }
  auto refuse = [&](std::string why) {
    refusals_.push_back(path + ": " + why);
    return http::Response::Text(400, why);
  };
  auto answer = [&](auto a) {
    if (!f.reason.empty()) a.mutable_error()->set_reason(f.reason);
    return Proto(a, f);
  };

  if (path == "/waiting-tasks" && req.method == "GET") {
    task::GetWaitingTasksRequest q;
    if (!q.ParseFromString(req.body)) return refuse("request message");
    if (auto why = Check(req, q.organization_id(), q.site_id()); !why.empty()) return refuse(why);
    task::GetWaitingTasksResponse a;
    auto* ok = a.mutable_ok();
    // Tasks are copied, not removed, so repeated pulls return the same ones until a status for
    // them is accepted.
    for (const auto& t : offered_[q.site_id()]) *ok->add_tasks() = t;
    return answer(a);
  }
  if (path == "/task-status" && req.method == "PUT") {
    task::UpdateTaskStatusRequest q;
    if (!q.ParseFromString(req.body)) return refuse("request message");
    if (auto why = Check(req, q.organization_id(), q.site_id()); !why.empty()) return refuse(why);
    // A report answered with an injected failure is neither recorded nor takes the task off the
    // list, as if it never arrived.
    if (f.status == 200 && f.reason.empty() && !f.malformed) {
      updates_.push_back({q.task_id(), static_cast<int>(q.task_status())});
      // Dispatched or ended, the task waits no longer.
      auto& list = offered_[q.site_id()];
      // The first accepted status removes the task. Later ones, such as 3 after 2, find nothing to
      // erase but are still appended to updates_, so repeats stay visible.
      std::erase_if(list, [&](const auto& t) { return t.id() == q.task_id(); });
    }
    task::UpdateTaskStatusResponse a;
    a.mutable_ok();
    return answer(a);
  }
  if (path == "/external-tasks" && req.method == "POST") {
    task::CreateExternalTaskRequest q;
    if (!q.ParseFromString(req.body)) return refuse("request message");
    if (auto why = Check(req, q.organization_id(), q.site_id()); !why.empty()) return refuse(why);
    // Kept only when the answer reports success, so a retry after an injected failure does not
    // show up twice.
    if (f.status == 200 && f.reason.empty() && !f.malformed) external_.push_back(q);
    task::CreateExternalTaskResponse a;
    a.mutable_ok();
    return answer(a);
  }
  return http::Response::Error(404);
}

}  // namespace simcloud
