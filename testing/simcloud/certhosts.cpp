#include "testing/simcloud/certhosts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "testing/simcloud/digest.h"
#include "testing/simcloud/tls.h"

namespace simcloud {

errors::Result<std::unique_ptr<CertHosts>> CertHosts::Start(certs::Issued siteCA) {
  std::unique_ptr<CertHosts> h(new CertHosts());
  h->siteCA_ = std::move(siteCA);
  auto tls = NewLoopbackTLS("simulated certificate hosts CA");
  if (!tls) return errors::Fail(tls.error());
  h->caPEM_ = tls->caPEM;
  CertHosts* raw = h.get();
  http::ServerOptions issue;
  issue.tls = tls->server;
  auto s = http::Server::Listen(issue, [raw](http::Request& r) { return raw->Handle(r, false); });
  if (!s) return errors::Fail(s.error());
  h->issue_ = std::move(*s);
  http::ServerOptions renew;
  renew.tls = tls->server;
  renew.tls->client_auth = http::ClientAuth::kRequireAndVerify;
  renew.tls->client_ca_pem = h->siteCA_.cert_pem;
  s = http::Server::Listen(renew, [raw](http::Request& r) { return raw->Handle(r, true); });
  if (!s) return errors::Fail(s.error());
  h->renew_ = std::move(*s);
  return h;
}

CertHosts::~CertHosts() {
  {
    std::lock_guard l(mu_);
    closing_ = true;
  }
  released_.notify_all();
  if (issue_) (void)issue_->Shutdown();
  if (renew_) (void)renew_->Shutdown();
}

std::string CertHosts::IssueBase() const { return "https://" + issue_->Address(); }
std::string CertHosts::RenewBase() const { return "https://" + renew_->Address(); }

void CertHosts::Set(Switches s) {
  {
    std::lock_guard l(mu_);
    switches_ = std::move(s);
  }
  released_.notify_all();
}

int CertHosts::Count(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> CertHosts::Refusals() const {
  std::lock_guard l(mu_);
  return refusals_;
}

std::vector<std::string> CertHosts::Issued() const {
  std::lock_guard l(mu_);
  return issued_;
}

std::vector<std::string> CertHosts::ClientCertificates(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = clientCerts_.find(path);
  return it == clientCerts_.end() ? std::vector<std::string>{} : it->second;
}

http::Response CertHosts::Handle(const http::Request& req, bool mtls) {
  std::unique_lock l(mu_);
  ++counts_[req.path];
  auto refuse = [&](std::string why) {
    refusals_.push_back(req.path + ": " + why);
    return http::Response::Text(400, why);
  };
  if (req.method != "POST") return refuse("method");
  for (const char* name : {"X-Tarn-Qlx-Org-Id", "X-Tarn-Qlx-Site-Id", "X-Tarn-Qlx-Version",
                           "X-Tarn-Qlx-Track", "X-Tarn-Qlx-Mode"}) {
    if (req.headers.Get(name).empty()) return refuse(name);
  }
  if (mtls) {
    if (!req.tls || !req.tls->peer_verified) return refuse("no client certificate");
    clientCerts_[req.path].push_back(req.tls->peer_certificate_pem);
  }
  if (req.path == "/heartbeats" && mtls) {
    if (req.headers.Get("X-Tarn-Qlx-Site-Jwt").empty()) return refuse("no token");
    return http::Response::Text(switches_.heartbeatStatus, "");
  }
  if ((req.path == "/issue" && !mtls) || (req.path == "/renew" && mtls)) {
    if (!mtls && req.headers.Get("X-Tarn-Qlx-Site-Jwt").empty()) return refuse("no token");
    if (req.headers.Get("Content-Type") != "application/json") return refuse("content type");
    if (req.headers.Get("X-Tarn-Qlx-Digest") != "SHA512=" + BodyDigest(req.body))
      return refuse("digest");
    if (mtls) released_.wait(l, [this] { return !switches_.holdRenew || closing_; });
    return Sign(req);
  }
  return http::Response::Error(404);
}

http::Response CertHosts::Sign(const http::Request& req) {
  auto refuse = [&](std::string why) {
    refusals_.push_back(req.path + ": " + why);
    return http::Response::Text(400, why);
  };
  std::string csr;
  try {
    auto pem = base64::Decode(nlohmann::json::parse(req.body).at("csr").get<std::string>());
    if (!pem) return refuse("csr encoding");
    csr = *pem;
  } catch (const std::exception& e) {
    return refuse(std::string("body: ") + e.what());
  }
  if (!certs::VerifyCSR(csr)) return refuse("csr signature");
  const Switches& s = switches_;
  if (s.status != 200) return http::Response::Text(s.status, "refused");
  auto subject = certs::CSRSubject(csr);
  if (!subject) return refuse("csr subject");
  if (!s.commonName.empty()) subject->common_name = s.commonName;
  if (!s.organization.empty()) subject->organization = s.organization;
  if (s.otherKey) {
    auto key = certs::GenerateKey(certs::KeyType::kRSA2048);
    if (!key) return refuse("key");
    auto other = certs::CreateCSR(*key, *subject);
    if (!other) return refuse("other csr");
    csr = *other;
  }
  certs::CertSpec spec{
      .subject = *subject, .server_auth = false, .client_auth = true, .valid_for = s.validFor};
  auto cert = certs::SignCSR(csr, siteCA_.cert_pem, siteCA_.key_pem, spec);
  if (!cert) return refuse("sign: " + cert.error().Message());
  issued_.push_back(*cert);
  nlohmann::json answer{{"pem", *cert}};
  std::string body = answer.dump();
  if (s.padTo > body.size()) {
    answer["pad"] = std::string(s.padTo - body.size(), 'p');
    body = answer.dump();
  }
  http::Response r = http::Response::Text(200, body);
  r.headers.Set("Content-Type", "application/json");
  return r;
}

}  // namespace simcloud
