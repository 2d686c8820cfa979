/*
 * Runs an HTTPS server whose handler looks up each request's path in tables that a test fills, at
 * any time, through the setters. Start wires the server to Serve, which records the request and
 * then picks the answer. One mutex guards the tables, the record and the closing flag. A held path
 * blocks its handler until the destructor raises that flag.
 */
#include "testing/simcloud/files.h"

#include <fmt/format.h>

#include "testing/simcloud/tls.h"

namespace simcloud {

errors::Result<std::unique_ptr<FileServer>> FileServer::Start() {
  std::unique_ptr<FileServer> f(new FileServer());
  auto tls = NewLoopbackTLS("simcloud files CA");
  if (!tls) return errors::Fail(tls.error());
  http::ServerOptions opts;
  opts.tls = tls->server;
  // A held request keeps its worker until the server goes, also after its client went (a
  // stopped controller): room for one per start of a long run of restarts.
  opts.limits.worker_threads = 64;
  f->ca_pem_ = tls->caPEM;
  // The handler keeps this plain pointer; it stays valid when f is moved to the caller, because
  // the object itself does not move.
  FileServer* raw = f.get();
  auto server =
      http::Server::Listen(std::move(opts), [raw](http::Request& req) { return raw->Serve(req); });
  if (!server) return errors::Fail(server.error());
  f->server_ = std::move(*server);
  return f;
}

FileServer::~FileServer() {
  {
    // Setting the flag under the mutex keeps a handler from missing the wake-up between testing
    // closing_ and going to sleep.
    std::lock_guard l(mu_);
    closing_ = true;
  }
  released_.notify_all();
  // server_ is null when Start failed before or in Listen.
  if (server_) (void)server_->Shutdown();
}

std::string FileServer::URL(const std::string& path, const std::string& host) const {
  auto addr = server_->Address();
  return fmt::format("https://{}:{}{}", host, addr.substr(addr.rfind(':') + 1), path);
}

void FileServer::SetFile(const std::string& path, std::string content) {
  std::lock_guard l(mu_);
  files_[path] = std::move(content);
}
void FileServer::SetRedirect(const std::string& path, std::string location, int status) {
  std::lock_guard l(mu_);
  redirects_[path] = {status, std::move(location)};
}
void FileServer::SetStatus(const std::string& path, int status) {
  std::lock_guard l(mu_);
  statuses_[path] = status;
}
void FileServer::Hold(const std::string& path) {
  std::lock_guard l(mu_);
  held_.insert(path);
}

std::vector<FileServer::Recorded> FileServer::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}
int FileServer::Count(const std::string& path) const {
  std::lock_guard l(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

// The first match wins: hold, status, redirect, file, then 404, so a status set on a path hides
// its file.
http::Response FileServer::Serve(const http::Request& req) {
  std::unique_lock l(mu_);
  requests_.push_back({req.headers.Get("Host"), req.path, req.headers.Get("Authorization")});
  if (held_.contains(req.path)) {
    // Waiting releases mu_, so other requests and the setters go on; the request is already
    // recorded, so Count includes it.
    released_.wait(l, [this] { return closing_; });
    return http::Response::Error(503);
  }
  if (auto it = statuses_.find(req.path); it != statuses_.end())
    return http::Response::Error(it->second);
  if (auto it = redirects_.find(req.path); it != redirects_.end()) {
    http::Response r;
    r.status = it->second.first;
    r.headers.Set("Location", it->second.second);
    return r;
  }
  if (auto it = files_.find(req.path); it != files_.end()) {
    http::Response r;
    r.headers.Set("Content-Type", "application/octet-stream");
    r.body = it->second;
    return r;
  }
  return http::Response::Error(404);
}

}  // namespace simcloud
