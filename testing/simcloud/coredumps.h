// The core-dump functions of the simulated metrics back end, and its HTTPS upload target on
// 127.0.0.1 (an ephemeral port, a CA of its own).
//
// "/coredumps/filter" answers the chosen serials in the order set (each with the firmware the
// site sent, "" for a serial it did not send); "/artifacts/presign" keeps the metadata and
// answers 201 with a "presignedCepUrl" on the upload target and signed headers, or 429 while
// rate limiting. The target keeps every PUT's path, headers and bytes, or answers a status
// set for the next uploads. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"

namespace simcloud {

class CoreDumpBackEnd {
 public:
  struct Upload {
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;
    std::string body;
  };
  static errors::Result<std::unique_ptr<CoreDumpBackEnd>> Start();
  ~CoreDumpBackEnd();

  // The answer for a back-end path (body already unpacked), none for other paths.
  std::optional<http::Response> Handle(const std::string& path, const std::string& method,
                                       const std::string& body);

  void SetChoice(std::vector<std::string> serials);
  // The next n presign calls answer 429; -1: every one.
  void RateLimit(int n);
  // The next n uploads are answered with this status and body.
  void FailUploads(int status, std::string body, int n = 1);

  std::string UploadCACertPEM() const { return ca_pem_; }
  std::string UploadBaseURL() const;  // "https://127.0.0.1:<port>"
  std::vector<std::map<std::string, std::string>> Presigned() const;
  std::vector<Upload> Uploads() const;
  int FilterCalls() const;

 private:
  CoreDumpBackEnd() = default;
  http::Response Put(const http::Request& req);

  mutable std::mutex mu_;
  std::vector<std::string> choice_;
  int rate_limit_ = 0, fail_uploads_ = 0, fail_status_ = 0, filter_calls_ = 0, next_ = 1;
  std::string fail_body_, ca_pem_;
  std::vector<std::map<std::string, std::string>> presigned_;
  std::vector<Upload> uploads_;
  std::unique_ptr<http::Server> target_;
};

}  // namespace simcloud
