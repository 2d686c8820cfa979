// The site's cloud identity and the means every cloud request shares: the identity headers
// (organisation, site, version, release track, deployment mode), the cloud environment that
// fills each URL template, the site's request signer and the server-authenticated HTTP client
// (230 s). Built once by the start-up after provisioning; immutable afterwards, so any number
// of components may use it at once.
#pragma once

#include <memory>
#include <string>

#include "httpclient/client.h"
#include "httpproxy/client.h"
#include "pkg/digitalsignature/digitalsignature.h"
#include "pkg/errors/errors.h"

namespace cloud {

struct PublisherConfig {
  std::string trackName;          // the release track
  std::string experimentalTrack;  // its name when the track is "experimental"
  std::string cloudEnv;           // "dev", "stage" or "prod"
  std::shared_ptr<digitalsignature::Handler> signer;
  std::string orgID;
  std::string siteID;
  std::string mode;  // "revozoro", or "unknown" for a previous run's panic report
  std::string version;
  std::shared_ptr<const httpproxy::ProxiedClient> tlsHTTPClient;
};

// The track as the cloud reads it: the name, or "experimental-<name>".
std::string TrackText(const std::string& trackName, const std::string& experimentalTrack);

class Publisher {
 public:
  explicit Publisher(PublisherConfig c);

  const std::string& OrgID() const { return orgID_; }
  const std::string& SiteID() const { return siteID_; }
  const std::string& Track() const { return track_; }
  const std::string& CloudEnv() const { return cloudEnv_; }

  // The URL template (one "%s") with the cloud environment in its place.
  std::string URLFor(const std::string& urlTemplate) const;
  // Adds the five identity headers in their order.
  void AddIdentityHeaders(http::client::Header& h) const;
  // Adds the site's cached token; fails without a signer or key.
  errors::Status SignUsingCachedJWT(http::client::Request& req) const;
  // Sends with the TLS client; the reply body is read up to maxBodyBytes (0: no cap of ours),
  // beyond which the exchange fails with http::client::ErrResponseTooLarge.
  errors::Result<http::client::Response> DoTLS(const http::client::Request& req,
                                               std::size_t maxBodyBytes) const;

 private:
  std::string orgID_, siteID_, mode_, version_, track_, cloudEnv_;
  std::shared_ptr<digitalsignature::Handler> signer_;
  std::shared_ptr<const httpproxy::ProxiedClient> tls_;
};

}  // namespace cloud
