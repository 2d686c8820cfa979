// The user-operations registry of the audit trail, played by the cloud publisher's mutual-TLS
// view: no token, the site's cloud certificate, the answer body read up to 1 MiB. Fails with
// "no mtlsHTTPClient in publisher" until the site has a cloud certificate. Thread-safe as the
// cloud publisher is.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/publisher.h"
#include "userevent/userevent.h"

namespace revozoro {

class UserEventRegistry final : public userevent::Registry {
 public:
  explicit UserEventRegistry(std::shared_ptr<const cloud::Publisher> p) : p_(std::move(p)) {}

  errors::Result<userevent::RegistryAnswer> PublishAndReturnBody(std::string_view data,
                                                                 std::string_view url) override {
    auto resp = p_->MTLS().PublishAndReturnBody(cloud::PublishData{.Data = std::string(data),
                                                                   .Digest = "",
                                                                   .URL = std::string(url),
                                                                   .HTTPRequestMethod = "POST",
                                                                   .ContentType = "",
                                                                   .ContentEncoding = ""},
                                                1 << 20);
    if (!resp) return tl::unexpected(resp.error());
    return userevent::RegistryAnswer{.status = resp->status_code, .body = std::move(resp->body)};
  }

 private:
  std::shared_ptr<const cloud::Publisher> p_;
};

}  // namespace revozoro
