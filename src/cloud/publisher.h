// The site's cloud identity and the one place where a payload becomes a cloud request: the
// identity headers (organisation, site, version, release track, deployment mode), the cloud
// environment that fills each URL template, the body digest and content headers, the site's
// request token (cached, or fresh over the request's headers) and two HTTP clients: the
// server-authenticated one handed in by the start-up (230 s) and the mutual-TLS one built
// here from the site's cloud certificate (30 s).
//
//   auto p = std::make_shared<cloud::Publisher>(config);   // after provisioning
//   auto st = p->TLS().PublishUsingCachedJWT(data);        // status code or transport error
//   p->RenewMTLSPublisher();                               // after a new cloud certificate
//
// Thread safety: identity, environment and the TLS client never change after construction.
// The mutual-TLS client sits behind a reader/writer lock: each mutual-TLS request holds it for
// reading from just before sending until the reply's headers arrive, and a renewal holds it
// for writing, so a swap waits for the requests in flight and none starts during the swap.
// The TLSPublisher and MTLSPublisher views hold a reference and must not outlive the publisher.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/errors/errors.h"
#include "base/utils/scheduler.h"
#include "cloud/certstore.h"
#include "httpclient/client.h"
#include "httpproxy/client.h"
#include "pkg/digitalsignature/digitalsignature.h"

namespace cloud {

// Identities the callers compare with Error::Is.
inline const errors::Sentinel errRequestTooLarge{"request too large"};
inline const errors::Sentinel errSiteRemoved{"site removed"};

// A body cap that reads the reply body and keeps none of it.
inline constexpr std::size_t kDropBody = static_cast<std::size_t>(-1);

// One cloud request as the caller describes it.
struct PublishData {
  std::string Data;               // the body as sent (already gzip-compressed with ContentEncoding)
  std::string Digest;             // base64 of the SHA-512 of the uncompressed body; "" = no header
  std::string URL;                // template with one "%s" for the cloud environment
  std::string HTTPRequestMethod;  // "GET", "POST", "PUT", ...
  std::string ContentType;        // always sent, also when empty
  std::string ContentEncoding;    // "" or "gzip"
};

// Standard base64 (with padding) of the SHA-512 of body: the digest every caller sends.
std::string BodyDigest(std::string_view body);

// A certificate (chain) with its private key, PEM.
struct ClientCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// The site's cloud certificate as the provisioning info holds it: none when no provisioning
// info is stored; an empty certificate when the info holds none.
using CloudCertificateSource = std::function<std::optional<ClientCertificate>()>;

struct PublisherConfig {
  std::string trackName;          // the release track
  std::string experimentalTrack;  // its name when the track is "experimental"
  std::string cloudEnv;           // "dev", "stage" or "prod"
  std::shared_ptr<digitalsignature::Handler> signer;
  std::string orgID;
  std::string siteID;
  std::string mode;  // "revozoro", or "unknown" for a previous run's panic report
  std::string version;
  httpproxy::ProxyFunction proxyFunc;  // per-request proxy of the mutual-TLS client
  CloudCertificateSource cloudCertificate;
  std::shared_ptr<const httpproxy::ProxiedClient> tlsHTTPClient;
  // Roots that verify the cloud over mutual TLS instead of the system's ("" = the system's).
  std::string mtlsRootsPEM;
  // The longest answer body an operation that returns the body reads (0: no cap of ours).
  std::size_t maxResponseBodyBytes = 16 << 20;
  // The certificate renewer that Start runs; none without a store.
  std::shared_ptr<CloudCertStore> certStore;
  RenewerOptions renewer;
};

// The track as the cloud reads it: the name, or "experimental-<name>".
std::string TrackText(const std::string& trackName, const std::string& experimentalTrack);

class TLSPublisher;
class MTLSPublisher;
class Renewer;

class Publisher {
 public:
  // Builds the mutual-TLS client when the provisioning info holds a cloud certificate. Never fails.
  explicit Publisher(PublisherConfig c);
  ~Publisher();  // stops the renewer and waits for a round in progress
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const std::string& OrgID() const { return orgID_; }
  const std::string& SiteID() const { return siteID_; }
  const std::string& Track() const { return track_; }
  const std::string& CloudEnv() const { return cloudEnv_; }

  TLSPublisher TLS() const;
  MTLSPublisher MTLS() const;

  // Starts the cloud certificate renewer as a timer (once) and returns at once.
  void Start();
  // Stops the renewer and waits for a round in progress; the requests of other components
  // still go out. Idempotent.
  void Stop();

  // Re-reads the cloud certificate and replaces the mutual-TLS client, after the requests in
  // flight. "no certs present" / "no cloud cert present": the old client stays.
  errors::Status RenewMTLSPublisher();
  // A separate publisher with this one's identity, environment, signer and proxy whose
  // mutual-TLS client presents cert; this publisher is not touched.
  std::unique_ptr<Publisher> newMTLSPublisher(const ClientCertificate& cert) const;
  bool HasMTLSClient() const;

  // The URL template (one "%s") with the cloud environment in its place.
  std::string URLFor(const std::string& urlTemplate) const;
  // Adds the five identity headers in their order.
  void AddIdentityHeaders(http::client::Header& h) const;
  // Adds the site's cached token; fails without a signer or key.
  errors::Status SignUsingCachedJWT(http::client::Request& req) const;
  // Adds a fresh token over every header field but Host.
  errors::Status CreateRequestSignature(http::client::Request& req) const;
  // The request of d: URL, method, body, identity and content headers, digest; unsigned.
  errors::Result<http::client::Request> NewRequest(const PublishData& d) const;
  // Sends with the TLS client; the reply body is read up to maxBodyBytes (0: no cap of ours;
  // kDropBody: read and dropped), beyond which the exchange fails with
  // http::client::ErrResponseTooLarge.
  errors::Result<http::client::Response> DoTLS(const http::client::Request& req,
                                               std::size_t maxBodyBytes) const;
  errors::Result<http::client::Response> DoTLS(const http::client::Request& req,
                                               const http::client::Sink& sink) const;
  // Sends with the mutual-TLS client under the lock (see the top of this file).
  errors::Result<http::client::Response> DoMTLS(const http::client::Request& req,
                                                std::size_t maxBodyBytes) const;
  std::size_t MaxResponseBodyBytes() const { return maxBody_; }

 private:
  struct Copy {};
  Publisher(Copy, const Publisher& from, const ClientCertificate& cert);
  std::shared_ptr<const httpproxy::ProxiedClient> BuildMTLSClient(
      const ClientCertificate& cert) const;

  std::string orgID_, siteID_, mode_, version_, track_, cloudEnv_;
  std::shared_ptr<digitalsignature::Handler> signer_;
  httpproxy::ProxyFunction proxyFunc_;
  CloudCertificateSource cloudCertificate_;
  std::shared_ptr<const httpproxy::ProxiedClient> tls_;
  std::string mtlsRoots_;
  std::size_t maxBody_;

  mutable std::shared_mutex lock_;  // guards mtls_
  std::shared_ptr<const httpproxy::ProxiedClient> mtls_;

  std::shared_ptr<CloudCertStore> certStore_;
  RenewerOptions renewerOptions_;
  std::unique_ptr<Renewer> renewer_;
  utils::Periodic renewTask_;  // last: stopped before the members it uses go
};

// The server-authenticated operations. Status operations drop the reply body; body operations
// return the reply with its body read up to maxBodyBytes (0: the publisher's cap). A status is
// passed on unchanged; request, signing and transport failures are returned unchanged.
class TLSPublisher {
 public:
  explicit TLSPublisher(const Publisher& p) : p_(&p) {}
  const std::string& OrgID() const { return p_->OrgID(); }
  const std::string& SiteID() const { return p_->SiteID(); }

  // Fresh token over the headers.
  errors::Result<int> Publish(const PublishData& d) const;
  errors::Result<http::client::Response> PublishAndReturnBody(const PublishData& d,
                                                              std::size_t maxBodyBytes = 0) const;
  // Cached token.
  errors::Result<int> PublishUsingCachedJWT(const PublishData& d) const;
  // stop ends the exchange early (http::client::ErrCanceled).
  errors::Result<http::client::Response> PublishSignedRequestAndReturnBody(
      const PublishData& d, std::size_t maxBodyBytes = 0, std::stop_token stop = {}) const;
  // As above with the body streamed to sink, which decides how much of it to keep.
  errors::Result<http::client::Response> PublishSignedRequestAndReturnBody(
      const PublishData& d, const http::client::Sink& sink, std::stop_token stop = {}) const;

 private:
  const Publisher* p_;
};

// The mutual-TLS operations; each fails with "no mtlsHTTPClient in publisher", sending nothing,
// while the site has no cloud certificate.
class MTLSPublisher {
 public:
  explicit MTLSPublisher(const Publisher& p) : p_(&p) {}

  // No token.
  errors::Result<http::client::Response> PublishAndReturnBody(const PublishData& d,
                                                              std::size_t maxBodyBytes = 0) const;
  // Fresh token over the headers.
  errors::Result<http::client::Response> PublishGeneratedJWTAndReturnBody(
      const PublishData& d, std::size_t maxBodyBytes = 0) const;
  // Cached token.
  errors::Result<http::client::Response> PublishCachedJWTAndReturnBody(
      const PublishData& d, std::size_t maxBodyBytes = 0) const;

 private:
  const Publisher* p_;
};

}  // namespace cloud
