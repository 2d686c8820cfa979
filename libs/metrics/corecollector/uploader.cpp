/*
 * Sends one core dump to a presigned address and decides which addresses may receive it.
 * UploadCore wraps the dump's reader in a ReadCountTracker, asks for the presigned location,
 * builds the request, and passes the address through CheckUploadTarget before the first send. The
 * addresses that check returns are pinned into the request, so the connection goes where the check
 * looked. The tracker is shared by the request and the retry loop, whose decision to send again
 * rests on its byte count and failure flag. Upload adds log lines around the same call.
 */
#include "metrics/corecollector/uploader.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <array>

#include "httpclient/url.h"

namespace metrics::corecollector {

namespace {

// Reads pass through and are counted; an error of the dump itself is remembered. A dump
// longer than max fails the read that passes it.
class ReadCountTracker : public http::client::Reader {
 public:
  ReadCountTracker(std::shared_ptr<http::client::Reader> body, uint64_t max)
      : body_(std::move(body)), max_(max) {}
  errors::Result<size_t> Read(char* buf, size_t len) override {
    auto n = body_->Read(buf, len);
    if (!n) {
      // The flag is needed besides the count: a first read that fails leaves the count at 0, and
      // the stream would look untouched to the retry loop.
      failed_ = true;
      return n;
    }
    count_ += *n;
    // The count includes the read being judged, and the bound itself passes: with max 100, a total
    // of 100 is accepted and 101 fails.
    if (count_ > max_) {
      failed_ = true;
      return errors::Failf("core dump larger than {} bytes", max_);
    }
    return n;
  }
  uint64_t Count() const { return count_; }
  bool Failed() const { return failed_; }

 private:
  std::shared_ptr<http::client::Reader> body_;
  uint64_t max_;
  uint64_t count_ = 0;
  bool failed_ = false;
};

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Loopback, private, link-local, unspecified (and the IPv6 unique-local) addresses.
bool NonPublic(const std::string& host) {
  // Sixteen bytes hold either family; inet_pton fills only the first four for IPv4.
  std::array<unsigned char, 16> a{};
  if (inet_pton(AF_INET, host.c_str(), a.data()) == 1) {
    return a[0] == 127 || a[0] == 10 || a[0] == 0 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
           (a[0] == 100 && (a[1] & 0xc0) == 64);
  }
  if (inet_pton(AF_INET6, host.c_str(), a.data()) == 1) {
    static const std::array<unsigned char, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
    static const std::array<unsigned char, 16> kAny{};
    bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                  a[10] == 0xff && a[11] == 0xff;
    if (mapped) return NonPublic(fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]));
    return a == kLoop || a == kAny || (a[0] & 0xfe) == 0xfc ||
           (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
  }
  // Text that is no IP literal ends here too, so false for a host name says nothing about where it
  // leads; CheckUploadTarget resolves it for that.
  return false;
}

}  // namespace

Resolver SystemResolver() {
  return [](const std::string& host) -> errors::Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
      return errors::Failf("could not resolve {}: {}", host, gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* src =
          a->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (inet_ntop(a->ai_family, src, text, sizeof text)) out.emplace_back(text);
    }
    freeaddrinfo(res);
    return out;
  };
}

errors::Result<std::vector<std::string>> CheckUploadTarget(
    const presigner::Presigner& p, const std::vector<std::string>& allow_hosts,
    const Resolver& resolve) {
  // Error texts use this form, because the query carries the signature.
  const std::string shown = http::client::WithoutQuery(p.cepUrl);
  auto scheme_end = p.cepUrl.find("://");
  if (scheme_end == std::string::npos)
    return errors::Failf("upload address is not a URL: {}", shown);
  // The raw text is cut at the first slash, question mark or hash, so an @ in the path or query is
  // not mistaken for user information.
  std::string_view authority = std::string_view(p.cepUrl).substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return errors::Fail("upload address carries user information");
  auto u = http::client::ParseURL(p.cepUrl);
  if (!u) return errors::Wrap(u.error(), "upload address refused");
  if (u->scheme != "https") return errors::Failf("upload address is not https: {}", shown);
  if (u->hostname.empty()) return errors::Failf("upload address has no host: {}", shown);
  // Entries match by exact text, without port or wildcard, and may be a host name or an address.
  auto allowed = [&](const std::string& h) {
    return std::find(allow_hosts.begin(), allow_hosts.end(), h) != allow_hosts.end();
  };
  // "2130706433", "0x7f.1", "127.1" are 127.0.0.1 to the resolver: only the dotted quad is
  // an IPv4 literal here.
  if (in_addr any{}; inet_aton(u->hostname.c_str(), &any) == 1 &&
                     inet_pton(AF_INET, u->hostname.c_str(), &any) != 1)
    return errors::Failf("upload address names an IPv4 address in an unusual form: {}",
                         u->hostname);
  if (NonPublic(u->hostname) && !allowed(u->hostname))
    return errors::Failf("upload address names a non-public address: {}", u->hostname);
  // A name is judged by what it resolves to (a name that does not resolve fails the upload
  // at its connection).
  std::array<unsigned char, 16> lit{};
  const bool literal = inet_pton(AF_INET, u->hostname.c_str(), lit.data()) == 1 ||
                       inet_pton(AF_INET6, u->hostname.c_str(), lit.data()) == 1;
  std::vector<std::string> checked;
  // An allowed name is not looked up, so it yields no addresses and the upload is not pinned.
  if (!literal && resolve && !allowed(u->hostname)) {
    if (auto addrs = resolve(u->hostname)) {
      // One non-public address refuses the whole name, even beside public ones, since the
      // connection could use any of them.
      for (const auto& a : *addrs) {
        if (NonPublic(a) && !allowed(a))
          return errors::Failf("upload address {} resolves to a non-public address: {}",
                               u->hostname, a);
      }
      checked = std::move(*addrs);
    }
  }
  for (const auto& [name, value] : p.SignedHeaders) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c));
        }))
      return errors::Failf("signed header name refused: {:?}", name);
    // A CR or LF in a value would end the header line and let the rest pass as another header. Tab
    // is permitted, as are bytes from 0x80 up.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          auto b = static_cast<unsigned char>(c);
          return (b < 0x20 && b != '\t') || b == 0x7f;
        }))
      return errors::Failf("signed header {} holds a control character", name);
  }
  return checked;
}

errors::Result<bool> CoreUploader::UploadCore(std::stop_token stop, DumpStream dump,
                                              const Metadata& metadata) {
  // Closes the dump on every return below, early refusals included.
  struct Closer {
    DumpStream& d;
    ~Closer() {
      if (d.close) d.close();
    }
  } closer{dump};
  // The sign is tested first because the cast would turn -1 into a huge number. A dump of unknown
  // length is bounded by the tracker instead.
  if (dump.length >= 0 && static_cast<uint64_t>(dump.length) > limits_.max_dump_bytes) {
    return errors::Failf("core dump of {} bytes is larger than {} bytes", dump.length,
                         limits_.max_dump_bytes);
  }
  auto tracker = std::make_shared<ReadCountTracker>(dump.body, limits_.max_dump_bytes);

  auto presigned = urls_(stop, metadata);
  if (!presigned) return errors::Wrap(presigned.error(), "failed to get CoredumpUploadUrl");
  // This comes before the address check because a rate-limited answer shows up as an error here
  // and must become false, not a refused address.
  auto req = presigned->CreateRequest(tracker, dump.length);
  if (!req) {
    if (req.error().Is(presigner::ErrRequestWasRateLimited)) return false;
    return errors::Wrap(req.error(), "failed to create presigined request");
  }
  auto checked = CheckUploadTarget(*presigned, limits_.upload_allow_hosts, resolve_);
  if (!checked) return errors::Wrap(checked.error(), "failed to create presigined request");
  // The upload connects to the addresses just checked, not to a later answer for the name.
  if (!checked->empty()) {
    // The pin reads host:port:addresses, as in uploads.example:443:93.184.216.34. Further
    // addresses follow after commas, and IPv6 ones get brackets to keep their colons apart from
    // the separators. CheckUploadTarget has already parsed this same URL.
    auto u = http::client::ParseURL(presigned->cepUrl);
    std::string pin = fmt::format("{}:{}:", u->hostname, u->port.empty() ? "443" : u->port);
    for (size_t i = 0; i < checked->size(); ++i) {
      const auto& a = (*checked)[i];
      pin += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    req->resolve.push_back(std::move(pin));
  }
  req->stop = stop;
  req->timeout = limits_.upload_timeout;
  req->max_response_body_bytes = limits_.max_answer_bytes;

  std::vector<errors::Error> failures;
  std::optional<http::client::Response> answer;
  auto wait = limits_.upload_first_wait;
  // At least one attempt is made even if the limit is 0 or negative. An answer of any status ends
  // the loop; only a failed exchange is tried again.
  for (int attempt = 0; attempt < std::max(limits_.upload_attempts, 1); attempt++) {
    if (attempt > 0) {
      if (!clock_.Sleep(wait, stop)) {
        failures.emplace_back(http::client::ErrCanceled);
        break;
      }
      // Doubling after the sleep makes the first wait the configured one: 100 ms, then 200 ms.
      wait *= 2;
    }
    auto r = cloud_(*req);
    if (r) {
      answer = std::move(*r);
      break;
    }
    // A stream that has started (or failed) cannot be sent again.
    if (tracker->Count() > 0 || tracker->Failed())
      return errors::Wrap(r.error(), "body has already been read");
    failures.push_back(r.error());
    if (stop.stop_requested()) break;
  }
  if (!answer)
    return errors::Wrap(errors::Join(std::move(failures)),
                        "failed uploading core to presigned URL");
  if (answer->status_code >= 200 && answer->status_code < 300) return true;
  std::string body = answer->body.substr(0, limits_.max_error_body);
  if (body.empty()) body = "(empty)";
  return errors::Failf("Unexpected HTTP status code, {}, received when uploading core. Body: {}",
                       answer->status_code, body);
}

errors::Result<bool> CoreUploader::Upload(std::stop_token stop, DumpStream dump,
                                          const Metadata& metadata, const qellogger::Logger& log) {
  log.Log(qellogger::Level::kInfo, "Got a coredump, starting upload");
  // The dump is moved on, so UploadCore's guard is what closes it.
  auto up = UploadCore(stop, std::move(dump), metadata);
  if (!up) {
    log.Log(qellogger::Level::kError,
            fmt::format("failed to upload coredump: {}", up.error().Message()));
    return up;
  }
  log.Log(qellogger::Level::kInfo,
          *up ? "Upload of coredump was successful!" : "Did not upload coredump");
  return up;
}

}  // namespace metrics::corecollector
