// The upload of one core dump: a presigned location from the gateway, then a PUT of the
// streamed dump there with the signed headers, retried only while no byte of the dump went.
//
// The presigned address is the back end's answer and so is checked before anything is sent:
// https only, a host and no user information; loopback, private and link-local IP literals
// only when the allow-list names them, also when a host name resolves to them; no IPv4
// literal in another form than the dotted quad; no control character in a signed header. Redirects
// are not followed (the cloud client does not). Log lines and errors never show the URL's
// query, which carries the signature.
//
// Thread-safety: CoreUploader keeps no state; UploadCore may run on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "metrics/apigw/common.h"
#include "metrics/apigw/presigner.h"
#include "metrics/corecollector/clock.h"
#include "metrics/corecollector/limits.h"
#include "metrics/qellogger/qellogger.h"

namespace metrics::corecollector {

using Metadata = std::map<std::string, std::string>;

// A dump as it streams from the device; close ends the device's transfer.
struct DumpStream {
  std::shared_ptr<http::client::Reader> body;
  std::function<void()> close;
  int64_t length = -1;  // the device's Content-Length, -1 when not given
};

// The gateway's CoredumpUploadUrl.
using UploadUrlGetter =
    std::function<errors::Result<presigner::Presigner>(std::stop_token, const Metadata&)>;

// A host name's addresses as text ("127.0.0.1", "::1").
using Resolver = std::function<errors::Result<std::vector<std::string>>(const std::string& host)>;
Resolver SystemResolver();

// Refuses an upload address or signed header as described above. An IPv4 literal in another
// form than the dotted quad is refused; a host name is refused when one of its addresses
// (by resolve) is non-public and neither the name nor that address is allowed. The result:
// the name's checked addresses, which the upload connects to (none for an IP literal, or for
// a name that does not resolve: its connection fails).
errors::Result<std::vector<std::string>> CheckUploadTarget(
    const presigner::Presigner& p, const std::vector<std::string>& allow_hosts,
    const Resolver& resolve = SystemResolver());

class CoreUploader {
 public:
  CoreUploader(UploadUrlGetter urls, apigw::Doer cloud, Limits limits, Clock& clock,
               Resolver resolve = SystemResolver())
      : urls_(std::move(urls)),
        cloud_(std::move(cloud)),
        limits_(std::move(limits)),
        clock_(clock),
        resolve_(std::move(resolve)) {}

  // True when uploaded, false when the back end rate-limited (the dump left unread). The
  // dump is closed when this returns. Stop ends the exchange and the retries.
  errors::Result<bool> UploadCore(std::stop_token stop, DumpStream dump, const Metadata& metadata);

  // UploadCore with its log lines: the collector's upload function.
  errors::Result<bool> Upload(std::stop_token stop, DumpStream dump, const Metadata& metadata,
                              const qellogger::Logger& log);

 private:
  UploadUrlGetter urls_;
  apigw::Doer cloud_;
  Limits limits_;
  Clock& clock_;
  Resolver resolve_;
};

}  // namespace metrics::corecollector
