/*
 * Turns a PublishData into an HTTP request, signs it if asked and sends it with one of two
 * clients. An operation of either view goes through Signed, which calls NewRequest and then the
 * signer, and on to DoTLS or DoMTLS, which hand the exchange to Send unless the caller brings its
 * own sink. Headers are complete before signing because a fresh token covers them. The mutual-TLS
 * client is the shared state that changes: it is built outside the lock and swapped in under it,
 * by the constructor or RenewMTLSPublisher.
 */
#include "cloud/publisher.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/base64/base64.h"
#include "base/log/log.h"
#include "cloud/renewer.h"
#include "httpclient/url.h"
#include "provisioning/track/track.h"

namespace cloud {

using namespace std::chrono_literals;

std::string BodyDigest(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The raw hash is encoded, not its hex form: 64 bytes become 88 base64 characters.
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha512(), nullptr);
  return base64::Encode(std::span<const std::uint8_t>(md, len));
}

std::string TrackText(const std::string& trackName, const std::string& experimentalTrack) {
  return track::Track(trackName, experimentalTrack).String();
}

Publisher::Publisher(PublisherConfig c)
    : orgID_(std::move(c.orgID)),
      siteID_(std::move(c.siteID)),
      mode_(std::move(c.mode)),
      version_(std::move(c.version)),
      track_(TrackText(c.trackName, c.experimentalTrack)),
      cloudEnv_(std::move(c.cloudEnv)),
      signer_(std::move(c.signer)),
      proxyFunc_(std::move(c.proxyFunc)),
      cloudCertificate_(std::move(c.cloudCertificate)),
      tls_(std::move(c.tlsHTTPClient)),
      mtlsRoots_(std::move(c.mtlsRootsPEM)),
      maxBody_(c.maxResponseBodyBytes),
      certStore_(std::move(c.certStore)),
      renewerOptions_(std::move(c.renewer)) {
  if (!cloudCertificate_) return;
  // A missing certificate or empty PEM text leaves mtls_ null instead of failing;
  // RenewMTLSPublisher can fill it once the source yields a certificate.
  if (auto cert = cloudCertificate_(); cert && !cert->cert_pem.empty()) {
    auto client = BuildMTLSClient(*cert);
    std::unique_lock l(lock_);
    mtls_ = std::move(client);
  }
}

// The client comes from cert and not from the certificate source. The source is still copied, so
// calling RenewMTLSPublisher on the copy would replace cert with the source's certificate. The
// certificate store is left out, which makes Start do nothing on the copy. BuildMTLSClient can run
// in the initialiser list because the roots and proxy function it reads are declared before mtls_.
Publisher::Publisher(Copy, const Publisher& from, const ClientCertificate& cert)
    : orgID_(from.orgID_),
      siteID_(from.siteID_),
      mode_(from.mode_),
      version_(from.version_),
      track_(from.track_),
      cloudEnv_(from.cloudEnv_),
      signer_(from.signer_),
      proxyFunc_(from.proxyFunc_),
      cloudCertificate_(from.cloudCertificate_),
      tls_(from.tls_),
      mtlsRoots_(from.mtlsRoots_),
      maxBody_(from.maxBody_),
      mtls_(BuildMTLSClient(cert)) {}

Publisher::~Publisher() { Stop(); }

void Publisher::Stop() { renewTask_.Stop(); }

void Publisher::Start() {
  // renewer_ stays set after Stop, so a Start that follows a Stop does not begin again.
  if (!certStore_ || renewer_) return;
  renewer_ = std::make_unique<Renewer>(*this, certStore_, renewerOptions_);
  // The first round is due at once. The task holds a plain pointer to the renewer, which works
  // because renewTask_ is declared after renewer_ and is therefore destroyed first.
  renewTask_ = OrProcessTimers(renewerOptions_.timer)(
      std::chrono::nanoseconds::zero(),
      [r = renewer_.get()](std::stop_token st) { return r->Round(st); });
}

TLSPublisher Publisher::TLS() const { return TLSPublisher(*this); }
MTLSPublisher Publisher::MTLS() const { return MTLSPublisher(*this); }

std::shared_ptr<const httpproxy::ProxiedClient> Publisher::BuildMTLSClient(
    const ClientCertificate& cert) const {
  http::client::Options o;
  o.timeout = 30s;
  o.client_cert_pem = cert.cert_pem;
  o.client_key_pem = cert.key_pem;
  // Given roots replace the system's, so the system bundle is checked for readability only when
  // there are none.
  if (!mtlsRoots_.empty()) {
    o.ca_pem = mtlsRoots_;
  } else if (const char* bundle = X509_get_default_cert_file();
             bundle && ::access(bundle, R_OK) != 0) {
    // Connections then fail to verify the server; construction goes on.
    logging::Warnf("could not load certificate pool due to {}",
                   fmt::format("open {}: no such file or directory", bundle));
  }
  // Without a configured proxy function the client gets one that answers "no proxy" for every URL.
  auto proxy = proxyFunc_ ? proxyFunc_ : httpproxy::ProxyFunction([](std::string_view) {
    return errors::Result<std::optional<std::string>>(std::nullopt);
  });
  return std::make_shared<const httpproxy::ProxiedClient>(o, std::move(proxy));
}

errors::Status Publisher::RenewMTLSPublisher() {
  // A publisher without a certificate source is treated like one whose source has nothing stored.
  // Both failures return before mtls_ is touched.
  auto cert = cloudCertificate_ ? cloudCertificate_() : std::nullopt;
  if (!cert) return errors::Fail("no certs present");
  if (cert->cert_pem.empty()) return errors::Fail("no cloud cert present");
  // Built before the lock is taken, so that requests are held up for the pointer swap alone and
  // not for the construction.
  auto client = BuildMTLSClient(*cert);
  std::unique_lock l(lock_);
  mtls_ = std::move(client);
  return {};
}

std::unique_ptr<Publisher> Publisher::newMTLSPublisher(const ClientCertificate& cert) const {
  return std::unique_ptr<Publisher>(new Publisher(Copy{}, *this, cert));
}

bool Publisher::HasMTLSClient() const {
  // A true answer stays true, since mtls_ is never reset to null; a false one may be outdated as
  // soon as the lock is released.
  std::shared_lock l(lock_);
  return mtls_ != nullptr;
}

std::string Publisher::URLFor(const std::string& urlTemplate) const {
  std::string url = urlTemplate;
  // Just the first "%s" is replaced: with "stage", "a.%s.b" becomes "a.stage.b". A template
  // without it comes back unchanged.
  if (auto at = url.find("%s"); at != std::string::npos) url.replace(at, 2, cloudEnv_);
  return url;
}

void Publisher::AddIdentityHeaders(http::client::Header& h) const {
  h.Set("X-Tarn-Qlx-Org-Id", orgID_);
  h.Set("X-Tarn-Qlx-Site-Id", siteID_);
  h.Set("X-Tarn-Qlx-Version", version_);
  h.Set("X-Tarn-Qlx-Track", track_);
  h.Set("X-Tarn-Qlx-Mode", mode_);
}

errors::Status Publisher::SignUsingCachedJWT(http::client::Request& req) const {
  // The signer is optional, because unsigned mutual-TLS requests work without one; its absence is
  // an error only when a token is asked for.
  if (!signer_) return errors::Fail("no request signer");
  return signer_->SignUsingCachedJWTRequest(req);
}

errors::Status Publisher::CreateRequestSignature(http::client::Request& req) const {
  if (!signer_) return errors::Fail("no request signer");
  return signer_->CreateRequestSignature(req);
}

errors::Result<http::client::Request> Publisher::NewRequest(const PublishData& d) const {
  http::client::Request req;
  req.method = d.HTTPRequestMethod;
  req.url = URLFor(d.URL);
  // A space or line break in the method would break up the HTTP request line, so it is refused
  // before anything is sent.
  if (req.method.empty() || req.method.find_first_of(" \t\r\n") != std::string::npos) {
    return errors::Fail(fmt::format("net/http: invalid method {}", req.method));
  }
  // Parsed for validation alone, after the environment has been filled in; the request keeps the
  // text form.
  if (auto u = http::client::ParseURL(req.url); !u) return tl::unexpected(u.error());
  req.body = d.Data;
  AddIdentityHeaders(req.header);
  req.header.Set("Content-Type", d.ContentType);
  if (!d.ContentEncoding.empty()) req.header.Set("Content-Encoding", "gzip");
  if (!d.Digest.empty()) req.header.Set("X-Tarn-Qlx-Digest", fmt::format("SHA512={}", d.Digest));
  return req;
}

namespace {

// One exchange whose body is kept up to maxBodyBytes; onHeaders runs when the headers arrived.
errors::Result<http::client::Response> Send(const httpproxy::ProxiedClient& client,
                                            const http::client::Request& req,
                                            std::size_t maxBodyBytes,
                                            const std::function<void()>& onHeaders) {
  // With neither a cap nor a hook the client can collect the body itself, and no sink is needed.
  if (maxBodyBytes == 0 && !onHeaders) return client.Do(req);
  std::string body;
  http::client::Sink sink{.headers = [&](const http::client::Response&) -> errors::Status {
                            if (onHeaders) onHeaders();
                            return {};
                          },
                          .data = [&](std::string_view piece) -> errors::Status {
                            // Has to come before the cap test: kDropBody is the largest size_t, so
                            // as an ordinary cap it would let the whole body pile up in memory.
                            if (maxBodyBytes == kDropBody) return {};
                            // Tested before appending, so the kept body never exceeds the cap, and
                            // a body of exactly that size passes. With a cap of 10 and 8 bytes
                            // held, a piece of 2 is kept and a piece of 3 fails the exchange.
                            if (maxBodyBytes != 0 && body.size() + piece.size() > maxBodyBytes) {
                              return errors::Fail(http::client::ErrResponseTooLarge);
                            }
                            body.append(piece);
                            return {};
                          }};
  auto resp = client.Do(req, sink);
  if (!resp) return resp;
  // The pieces went to the sink, so the collected text is put into the response here; it is empty
  // under kDropBody.
  resp->body = std::move(body);
  return resp;
}

}  // namespace

errors::Result<http::client::Response> Publisher::DoTLS(const http::client::Request& req,
                                                        std::size_t maxBodyBytes) const {
  if (!tls_) return errors::Fail("no tlsHTTPClient in publisher");
  return Send(*tls_, req, maxBodyBytes, {});
}

errors::Result<http::client::Response> Publisher::DoTLS(const http::client::Request& req,
                                                        const http::client::Sink& sink) const {
  if (!tls_) return errors::Fail("no tlsHTTPClient in publisher");
  // No cap applies on this path; limiting the body is up to the caller's sink.
  return tls_->Do(req, sink);
}

errors::Result<http::client::Response> Publisher::DoMTLS(const http::client::Request& req,
                                                         std::size_t maxBodyBytes) const {
  std::shared_lock l(lock_);
  if (!mtls_) return errors::Fail("no mtlsHTTPClient in publisher");
  auto client = mtls_;  // stays alive for the body after the lock is released
  // Releasing at the headers keeps a long body from delaying a renewal. The ownership test is
  // needed because unlocking a lock that is no longer held throws, should the hook run again. If
  // the exchange fails before any headers, the destructor of l releases the lock.
  auto resp = Send(*client, req, maxBodyBytes, [&] {
    if (l.owns_lock()) l.unlock();
  });
  return resp;
}

namespace {

enum class Signing { kNone, kFresh, kCached };

errors::Result<http::client::Request> Signed(const Publisher& p, const PublishData& d, Signing s) {
  auto req = p.NewRequest(d);
  if (!req) return req;
  // Starts out as success, so kNone passes the check below with the request unsigned.
  errors::Status st;
  if (s == Signing::kFresh) st = p.CreateRequestSignature(*req);
  if (s == Signing::kCached) st = p.SignUsingCachedJWT(*req);
  if (!st) return tl::unexpected(st.error());
  return req;
}

std::size_t Cap(const Publisher& p, std::size_t maxBodyBytes) {
  // kDropBody is not zero and passes through unchanged. If the publisher's own cap is zero too,
  // Send reads without a limit; the default of 16 << 20 is 16777216 bytes.
  return maxBodyBytes != 0 ? maxBodyBytes : p.MaxResponseBodyBytes();
}

errors::Result<http::client::Response> ViaMTLS(const Publisher& p, const PublishData& d, Signing s,
                                               std::size_t maxBodyBytes) {
  // Checked first so that nothing is signed or sent without a client.
  if (!p.HasMTLSClient()) return errors::Fail("no mtlsHTTPClient in publisher");
  auto req = Signed(p, d, s);
  if (!req) return tl::unexpected(req.error());
  return p.DoMTLS(*req, Cap(p, maxBodyBytes));
}

}  // namespace

// An HTTP error status such as 500 is a value here and not a failure, so callers must judge the
// code themselves, as PublishLogs does.
errors::Result<int> TLSPublisher::Publish(const PublishData& d) const {
  auto req = Signed(*p_, d, Signing::kFresh);
  if (!req) return tl::unexpected(req.error());
  auto resp = p_->DoTLS(*req, kDropBody);
  if (!resp) return tl::unexpected(resp.error());
  return resp->status_code;
}

// A reply longer than the cap comes back as an error, and its status code is then not available to
// the caller.
errors::Result<http::client::Response> TLSPublisher::PublishAndReturnBody(
    const PublishData& d, std::size_t maxBodyBytes) const {
  auto req = Signed(*p_, d, Signing::kFresh);
  if (!req) return tl::unexpected(req.error());
  return p_->DoTLS(*req, Cap(*p_, maxBodyBytes));
}

errors::Result<int> TLSPublisher::PublishUsingCachedJWT(const PublishData& d) const {
  auto req = Signed(*p_, d, Signing::kCached);
  if (!req) return tl::unexpected(req.error());
  auto resp = p_->DoTLS(*req, kDropBody);
  if (!resp) return tl::unexpected(resp.error());
  return resp->status_code;
}

errors::Result<http::client::Response> TLSPublisher::PublishSignedRequestAndReturnBody(
    const PublishData& d, std::size_t maxBodyBytes, std::stop_token stop) const {
  auto req = Signed(*p_, d, Signing::kCached);
  if (!req) return tl::unexpected(req.error());
  // Set after signing, so the token covers the exchange and not the signing step.
  req->stop = std::move(stop);
  return p_->DoTLS(*req, Cap(*p_, maxBodyBytes));
}

errors::Result<http::client::Response> TLSPublisher::PublishSignedRequestAndReturnBody(
    const PublishData& d, const http::client::Sink& sink, std::stop_token stop) const {
  auto req = Signed(*p_, d, Signing::kCached);
  if (!req) return tl::unexpected(req.error());
  req->stop = std::move(stop);
  // The sink goes to the client directly, so the publisher's body cap does not apply to this
  // overload.
  return p_->DoTLS(*req, sink);
}

errors::Result<http::client::Response> MTLSPublisher::PublishAndReturnBody(
    const PublishData& d, std::size_t maxBodyBytes) const {
  // The client certificate alone authenticates the site here, so this operation needs no signer.
  return ViaMTLS(*p_, d, Signing::kNone, maxBodyBytes);
}

errors::Result<http::client::Response> MTLSPublisher::PublishGeneratedJWTAndReturnBody(
    const PublishData& d, std::size_t maxBodyBytes) const {
  return ViaMTLS(*p_, d, Signing::kFresh, maxBodyBytes);
}

errors::Result<http::client::Response> MTLSPublisher::PublishCachedJWTAndReturnBody(
    const PublishData& d, std::size_t maxBodyBytes) const {
  // Differs from the fresh-token operation in the signer call alone; the client check, the cap and
  // the locking are shared through ViaMTLS.
  return ViaMTLS(*p_, d, Signing::kCached, maxBodyBytes);
}

}  // namespace cloud
