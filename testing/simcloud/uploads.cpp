/*
 * Receives log batches and uploaded files, checks how each request was formed and keeps what it
 * took in for a test to read back. Requests come either from the server that Start opens or from a
 * host that calls Handle itself, so both routes share one set of checks. A request that fails a
 * check gets 400 and adds one text to the refusals. The queued statuses, the size limit and the
 * records sit behind one mutex, and the readers return copies.
 */
#include "testing/simcloud/uploads.h"

#include "base/base64/base64.h"
#include "testing/gunzip/gunzip.h"
#include "testing/simcloud/digest.h"

namespace simcloud {

errors::Result<std::unique_ptr<Uploads>> Uploads::Start() {
  // The handler keeps a raw pointer: the object lives on the heap, so its address stays the same
  // when the unique_ptr is returned.
  auto u = std::make_unique<Uploads>();
  Uploads* raw = u.get();
  auto s = http::Server::Listen({}, [raw](http::Request& req) {
    auto r = raw->Handle(req);
    return r ? *r : http::Response::Error(404);
  });
  if (!s) return errors::Fail(s.error());
  u->server_ = std::move(*s);
  return u;
}

Uploads::~Uploads() {
  if (server_) (void)server_->Shutdown();
}

std::string Uploads::BaseURL() const { return "http://" + server_->Address(); }

void Uploads::FailNext(const std::string& kind, int status, int count) {
  std::lock_guard l(mu_);
  for (int i = 0; i < count; ++i) faults_[kind].push_back(status);
}

void Uploads::SetMaxLogBytes(std::size_t n) {
  std::lock_guard l(mu_);
  maxLogBytes_ = n;
}

std::optional<http::Response> Uploads::Handle(const http::Request& req) {
  std::string kind;
  if (req.path == "/logs") kind = "/logs";
  for (const char* k : {"/scUpload/panic/", "/scUpload/profiling/"}) {
    // A prefix test: "/scUpload/panic/a.txt" gives the kind "/scUpload/panic/", which is also the
    // key of its fault queue.
    if (req.path.rfind(k, 0) == 0) kind = k;
  }
  if (kind.empty()) return std::nullopt;
  std::lock_guard l(mu_);
  auto refuse = [&](std::string why) {
    refusals_.push_back(kind + ": " + why);
    return http::Response::Text(400, why);
  };
  for (const char* name : {"X-Tarn-Qlx-Org-Id", "X-Tarn-Qlx-Site-Id", "X-Tarn-Qlx-Version",
                           "X-Tarn-Qlx-Track", "X-Tarn-Qlx-Mode", "X-Tarn-Qlx-Site-Jwt"}) {
    if (req.headers.Get(name).empty()) return refuse(name);
  }
  int status = 200;
  // Taking the status here uses it up, even if a later check answers this request with 400.
  if (auto& q = faults_[kind]; !q.empty()) {
    status = q.front();
    q.pop_front();
  }
  if (kind == "/logs") {
    if (req.method != "POST") return refuse("method");
    if (req.headers.Get("Content-Type") != "application/json" ||
        req.headers.Get("Content-Encoding") != "gzip") {
      return refuse("content headers");
    }
    auto json = testing_support::Gunzip(req.body);
    if (!json) return refuse("not gzip");
    // The digest covers the JSON before compression, so the body is unpacked first.
    if (req.headers.Get("X-Tarn-Qlx-Digest") != "SHA512=" + BodyDigest(*json))
      return refuse("digest");
    LogRequest r;
    try {
      const auto doc = nlohmann::json::parse(*json);
      // A missing "logs" throws like a syntax error does, and since the batch is stored only after
      // this loop, no half-read batch is kept.
      for (const auto& e : doc.at("logs")) r.entries.push_back(e);
    } catch (const std::exception& e) {
      return refuse(e.what());
    }
    // The limit counts uncompressed bytes and yields to a queued failure: with a limit of 100, 101
    // bytes get 413 and 100 pass.
    if (status == 200 && maxLogBytes_ != 0 && json->size() > maxLogBytes_) status = 413;
    r.status = status;
    logs_.push_back(std::move(r));
    return http::Response::Text(status, "");
  }
  if (req.method != "PUT") return refuse("method");
  if (req.headers.Get("Content-Type") != "application/octet-stream" ||
      !req.headers.Get("Content-Encoding").empty()) {
    return refuse("content headers");
  }
  if (req.headers.Get("X-Tarn-Qlx-Digest") != "SHA512=" + BodyDigest(req.body))
    return refuse("digest");
  if (status == 200) {
    // The kind ends in a slash, so cutting its length off leaves just the name.
    File f{req.target.substr(kind.size()), req.body, req.headers.Get("X-Tarn-Qlx-Mode")};
    (kind == "/scUpload/panic/" ? panics_ : profiles_).push_back(std::move(f));
  }
  return http::Response::Text(status, "");
}

std::vector<Uploads::LogRequest> Uploads::LogRequests() const {
  std::lock_guard l(mu_);
  return logs_;
}

std::vector<nlohmann::json> Uploads::Logs() const {
  std::lock_guard l(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& r : logs_) {
    // A batch answered 500 and then sent again with success is stored twice in logs_ but counts
    // once here.
    if (r.status == 200) out.insert(out.end(), r.entries.begin(), r.entries.end());
  }
  return out;
}

std::vector<Uploads::File> Uploads::Panics() const {
  std::lock_guard l(mu_);
  return panics_;
}

std::vector<Uploads::File> Uploads::Profiles() const {
  std::lock_guard l(mu_);
  return profiles_;
}

std::vector<std::string> Uploads::Refusals() const {
  std::lock_guard l(mu_);
  return refusals_;
}

}  // namespace simcloud
