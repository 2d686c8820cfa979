// A simulated download host for software files, on 127.0.0.1 (an ephemeral port) over HTTPS
// with a certificate of its own CA (CACertPEM), valid for 127.0.0.1 and "localhost" so that a
// redirect can lead to "another host". Paths answer with a file, a redirect or a status;
// anything else is 404. Every request is recorded. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"

namespace simcloud {

class FileServer {
 public:
  struct Recorded {
    std::string host;  // the Host header
    std::string path;
    std::string authorization;  // "" when absent
  };

  static errors::Result<std::unique_ptr<FileServer>> Start();
  ~FileServer();

  // "https://<host>:<port><path>".
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const;
  const std::string& CACertPEM() const { return ca_pem_; }

  void SetFile(const std::string& path, std::string content);
  void SetRedirect(const std::string& path, std::string location, int status = 302);
  void SetStatus(const std::string& path, int status);
  // Requests for path get no answer until the server goes (a download that never ends).
  void Hold(const std::string& path);

  std::vector<Recorded> Requests() const;
  int Count(const std::string& path) const;

 private:
  FileServer() = default;
  http::Response Serve(const http::Request& req);

  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
  std::map<std::string, int> statuses_;
  std::set<std::string> held_;
  bool closing_ = false;
  std::condition_variable released_;
  std::vector<Recorded> requests_;
  std::string ca_pem_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace simcloud
