// The simulated cloud metadata-event service over TLS on 127.0.0.1 (an ephemeral port):
// GET "/schedules/devices/<key>" answers the schedules set for the key, POST "/events" keeps
// the events. Both check the site JWT in "X-Tarn-Qlx-Site-Jwt" (PS512, verified with the
// site's MQTT certificate; refused once its "exp" has passed) and a correlation ID. Switches: a
// queue of statuses to answer next (5xx, 404, ...), a delay, and silence (requests are read and
// never answered until the switch is cleared or the server stops). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"

namespace simcloud {

struct MetadataRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  int status = 0;
};

class MetadataEventService {
 public:
  // mqttCert: the certificate whose key signs the site JWT (PEM); "" accepts any token.
  static errors::Result<std::unique_ptr<MetadataEventService>> Start(const std::string& mqttCert);
  ~MetadataEventService();

  std::string BaseURL() const;  // "https://127.0.0.1:<port>"
  const std::string& CACertPEM() const { return caPEM_; }

  void SetSchedules(const std::string& key, std::string body);  // the 200 answer's body
  // The next answers, one status each (the body says "simulated failure").
  void QueueStatuses(std::vector<int> statuses);
  void SetDelay(std::chrono::milliseconds delay);
  void SetSilent(bool silent);

  std::vector<nlohmann::json> Events() const;  // every event answered 202, in arrival order
  // When each of Events() arrived.
  std::vector<std::chrono::system_clock::time_point> Arrivals() const;
  std::vector<MetadataRequest> Requests() const;
  std::vector<std::string> Refusals() const;
  int Silenced() const;  // requests held unanswered now
  bool WaitFor(const std::function<bool(const MetadataEventService&)>& pred,
               std::chrono::milliseconds timeout) const;

 private:
  MetadataEventService() = default;
  http::Response Serve(const http::Request& req);

  std::string caPEM_, mqttCert_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t gen_ = 0;
  bool stopping_ = false;
  bool silent_ = false;
  int silenced_ = 0;
  std::chrono::milliseconds delay_{0};
  std::deque<int> statuses_;
  std::map<std::string, std::string> schedules_;
  std::vector<nlohmann::json> events_;
  std::vector<std::chrono::system_clock::time_point> arrivals_;
  std::vector<MetadataRequest> requests_;
  std::vector<std::string> refusals_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace simcloud
