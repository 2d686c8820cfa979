// The simulated upload endpoints of the cloud API host:
//   POST /logs                 gzip JSON {"logs": [...]} with the digest of the JSON
//   PUT  /scUpload/panic/<name>, PUT /scUpload/profiling/<name>   octet-stream, digest
// Each request must carry the five identity headers and a site token. A log batch longer than
// the limit is answered 413; the next answers of a path can be given a status.
// Served on its own (Start) or inside the task service's host (Handle). Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"

namespace simcloud {

class Uploads {
 public:
  struct File {
    std::string name;  // as in the path, not decoded
    std::string body;
    std::string mode;  // X-Tarn-Qlx-Mode
  };
  struct LogRequest {
    int status = 0;  // what was answered
    std::vector<nlohmann::json> entries;
  };

  // Plain HTTP on 127.0.0.1 (an ephemeral port).
  static errors::Result<std::unique_ptr<Uploads>> Start();
  Uploads() = default;
  ~Uploads();

  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  // The answer for an upload path, none for other paths.
  std::optional<http::Response> Handle(const http::Request& req);

  // "/logs", "/scUpload/panic/", "/scUpload/profiling/": the next count answers.
  void FailNext(const std::string& kind, int status, int count = 1);
  // Log batches whose JSON is longer than this get 413 (0: no limit).
  void SetMaxLogBytes(std::size_t n);

  std::vector<LogRequest> LogRequests() const;
  // The entries of the accepted batches, in order.
  std::vector<nlohmann::json> Logs() const;
  std::vector<File> Panics() const;
  std::vector<File> Profiles() const;
  std::vector<std::string> Refusals() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<int>> faults_;
  std::size_t maxLogBytes_ = 0;
  std::vector<LogRequest> logs_;
  std::vector<File> panics_, profiles_;
  std::vector<std::string> refusals_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace simcloud
