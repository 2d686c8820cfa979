// Warranty registration's signed TLS publisher, played by the cloud publisher: each request
// goes out with the cached token over the server-authenticated client, and the answer body is
// read up to the cloud publisher's cap. Thread-safe as the cloud publisher is.
#pragma once

#include <memory>

#include "cloud/publisher.h"
#include "warranty/warranty.h"

namespace revozoro {

class WarrantyPublisher final : public warranty::TLSPublisher {
 public:
  explicit WarrantyPublisher(std::shared_ptr<const cloud::Publisher> p) : p_(std::move(p)) {}

  errors::Result<warranty::PublishResponse> PublishSignedRequestAndReturnBody(
      const warranty::PublishData& d) override {
    auto resp = p_->TLS().PublishSignedRequestAndReturnBody(
        cloud::PublishData{.Data = d.Data,
                           .Digest = d.Digest,
                           .URL = d.URL,
                           .HTTPRequestMethod = d.HTTPRequestMethod,
                           .ContentType = d.ContentType,
                           .ContentEncoding = d.ContentEncoding});
    if (!resp) return tl::unexpected(resp.error());
    return warranty::PublishResponse{.StatusCode = resp->status_code,
                                     .Body = std::move(resp->body)};
  }

 private:
  std::shared_ptr<const cloud::Publisher> p_;
};

}  // namespace revozoro
