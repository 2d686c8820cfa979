// A stand-in for the local device-access service of the edge link, for tests: an HTTP server
// on 127.0.0.1 that forwards each request (method, target, body, the caller's headers) to one
// device (a simulated device) and returns the device's answer. A few paths of its own:
// "/__size/N" answers N bytes, "/__echo" answers the request body, "/__hold" answers only
// after Release. Records what it saw. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"
#include "httpclient/client.h"

namespace devaccess {

struct Seen {
  std::string method;
  std::string target;                          // as on the request line
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::size_t body_bytes = 0;
  std::string body;  // the first MiB
};

class StandIn {
 public:
  static errors::Result<std::unique_ptr<StandIn>> Start(std::string device_url, uint16_t port = 0);
  ~StandIn();
  std::string URL() const;  // "http://127.0.0.1:PORT"
  std::vector<Seen> Requests();
  void Release();  // answers the held requests
  void Stop();     // nothing listens afterwards

 private:
  StandIn() = default;
  http::Response Handle(http::Request& req);

  std::string device_url_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  http::client::Client client_{[] {
    http::client::Options o;
    o.keep_alive = false;
    o.timeout = std::chrono::seconds(30);
    return o;
  }()};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

}  // namespace devaccess
