/*
 * Both operations fail at once with ErrNotSupported and look at none of their arguments: no
 * connection is opened, and a chunked body's reader is never read from.
 */
#include "remoteaccess/edgelink/vms/vms.h"

namespace vms {

errors::Result<http::client::Response> UnsupportedVMSClient::DoRequest(
    const std::string&, const std::string&, const http::client::Header&,
    const std::optional<std::string>&) const {
  return errors::Fail(ErrNotSupported);
}

errors::Result<http::client::Response> UnsupportedVMSClient::DoChunkedRequest(
    std::stop_token, const std::string&, const std::string&, const http::client::Header&,
    std::shared_ptr<http::client::Reader>) const {
  return errors::Fail(ErrNotSupported);
}

}  // namespace vms
