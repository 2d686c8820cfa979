#include "cloud/publisher.h"

#include <fmt/format.h>

namespace cloud {

std::string TrackText(const std::string& trackName, const std::string& experimentalTrack) {
  if (trackName == "experimental") return fmt::format("{}-{}", trackName, experimentalTrack);
  return trackName;
}

Publisher::Publisher(PublisherConfig c)
    : orgID_(std::move(c.orgID)),
      siteID_(std::move(c.siteID)),
      mode_(std::move(c.mode)),
      version_(std::move(c.version)),
      track_(TrackText(c.trackName, c.experimentalTrack)),
      cloudEnv_(std::move(c.cloudEnv)),
      signer_(std::move(c.signer)),
      tls_(std::move(c.tlsHTTPClient)) {}

std::string Publisher::URLFor(const std::string& urlTemplate) const {
  std::string url = urlTemplate;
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
  if (!signer_) return errors::Fail("no request signer");
  return signer_->SignUsingCachedJWTRequest(req);
}

errors::Result<http::client::Response> Publisher::DoTLS(const http::client::Request& req,
                                                        std::size_t maxBodyBytes) const {
  if (!tls_) return errors::Fail("no tlsHTTPClient in publisher");
  if (maxBodyBytes == 0) return tls_->Do(req);
  std::string body;
  http::client::Sink sink{
      .headers = [](const http::client::Response&) -> errors::Status { return {}; },
      .data = [&](std::string_view piece) -> errors::Status {
        if (body.size() + piece.size() > maxBodyBytes) return errors::Fail(http::client::ErrResponseTooLarge);
        body.append(piece);
        return {};
      }};
  auto resp = tls_->Do(req, sink);
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

}  // namespace cloud
