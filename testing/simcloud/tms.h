// The simulated cloud task service, served over HTTPS (or plain HTTP) on 127.0.0.1 (an
// ephemeral port):
//   GET  /tms/waiting-tasks   the tasks offered to the asking site, until it acknowledges them
//   PUT  /tms/task-status     records the status; any status ends the offer
//   POST /tms/external-tasks  records the locally created task
//   GET  /health              200
//   POST /heartbeats          200 (or the fault's status, with its reason as the body)
// With client certificates requested, a heartbeat that presents one (the proving heartbeat of
// a new cloud certificate) is recorded and can be held back.
// Every request must carry the five identity headers of the site it names in its message, a
// version-4 correlation ID in lower case, protocol-buffer content types and a site token; with
// the site's certificate set, the token's PS512 signature is checked against its key. Refused
// requests get 400 and are counted. Switches: the next answers' status, a malformed or
// oversized body, an `error` reason, a delay. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"
#include "task/create_external_task.pb.h"
#include "task/get_waiting_tasks.pb.h"
#include "testing/simcloud/dsd.h"
#include "testing/simcloud/entities.h"
#include "testing/simcloud/uploads.h"

namespace simcloud {

class TaskService {
 public:
  // tls: HTTPS with a CA of its own (CACertPEM); clientCertificates: the TLS handshake asks
  // for a client certificate and accepts any (or none).
  static errors::Result<std::unique_ptr<TaskService>> Start(bool tls = true,
                                                            bool clientCertificates = false);
  ~TaskService();

  // "https://127.0.0.1:<port>": the cloud API base (the service lies below "/tms").
  std::string BaseURL() const;
  const std::string& CACertPEM() const { return caPEM_; }
  // Checks the token of every request against the public key of this certificate (PEM).
  void SetSiteCertificate(const std::string& pem);

  // Offers the task to the site until the site acknowledges it as dispatched.
  void Offer(const std::string& siteID, task::GetWaitingTasksResponse::Ok::Task t);

  struct Fault {
    int status = 200;
    bool malformed = false;
    std::size_t padTo = 0;  // answer bytes
    std::string reason;     // answered as the `error` alternative
  };
  // The next `count` requests of this path ("/waiting-tasks", "/heartbeats", ...) get the fault.
  void FailNext(const std::string& path, Fault f, int count = 1);
  void SetDelay(std::chrono::milliseconds d);
  // While set, heartbeats that present a client certificate wait unanswered (counted and
  // recorded at once); clearing it, or the service's end, lets them go on.
  void HoldCertifiedHeartbeats(bool hold);
  // The client certificates the heartbeats presented, oldest first.
  std::vector<std::string> HeartbeatCertificates() const;

  struct Update {
    std::string taskID;
    int status = 0;
  };
  std::vector<Update> Updates() const;
  std::vector<task::CreateExternalTaskRequest> ExternalTasks() const;
  int Count(const std::string& path) const;
  // Why requests were refused, one text each.
  std::vector<std::string> Refusals() const;
  // "/logs" and "/scUpload/..." of this host.
  Uploads& UploadEndpoints() { return uploads_; }
  // POST "/sc/entities" and its copy of the site's entities.
  Entities& EntityCopy() { return entities_; }
  // Serves the software functions below "/deviceSoftwareDeploy" of this host too (the
  // executable finds them on the cloud API host). dsd outlives this service.
  void ServeSoftwareFunctions(DSDFunctions* dsd);

 private:
  TaskService() = default;
  http::Response Serve(const http::Request& req);
  http::Response Handle(const http::Request& req);
  http::Response Heartbeat(const http::Request& req);
  std::string Check(const http::Request& req, const std::string& org,
                    const std::string& site) const;

  std::string caPEM_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool holdCertified_ = false;
  bool closing_ = false;
  std::vector<std::string> heartbeatCerts_;
  std::string sitePublicKeyPem_;
  std::map<std::string, std::vector<task::GetWaitingTasksResponse::Ok::Task>> offered_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::chrono::milliseconds delay_{0};
  std::vector<Update> updates_;
  std::vector<task::CreateExternalTaskRequest> external_;
  std::map<std::string, int> counts_;
  std::vector<std::string> refusals_;
  Uploads uploads_;
  Entities entities_;
  DSDFunctions* dsd_ = nullptr;
  std::unique_ptr<http::Server> server_;
};

}  // namespace simcloud
