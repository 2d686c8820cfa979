// The writer, the local client and the answers.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "remoteaccess/edgelink/impl.h"
#include "remoteaccess/log/log.h"

namespace edgelink::detail {

// The lock is held through the write, so messages from different worker threads do not mix and
// Detach cannot take the connection's writer away in the middle of one.
errors::Status Writer::Write(std::string_view text) {
  std::lock_guard l(mu_);
  if (!w_) return errors::Fail("the signaling connection has ended");
  return w_->WriteJSONText(text);
}

// Waits for a write in progress. Afterwards Write fails instead of touching the connection, which
// may be gone while jobs still hold this object.
void Writer::Detach() {
  std::lock_guard l(mu_);
  w_ = nullptr;
}

namespace {

http::client::Options LocalOptions(const Settings& s) {
  http::client::Options o;
  o.proxy = "";
  o.connect_timeout = s.connect_timeout;
  o.keep_alive = true;
  o.idle_timeout = std::chrono::seconds(30);
  o.max_response_header_bytes = 64 * 1024;
  // Without the API's certificate nothing over TLS is accepted.
  o.pinned_cert_pem = s.api_certificate_pem.empty() ? std::string("none") : s.api_certificate_pem;
  return o;
}

// Set by the client itself, never taken from the cloud: the target's own address and the
// message framing of this hop.
bool HopField(const std::string& canonical) {
  static const char* const kNames[] = {"Host",       "Content-Length", "Transfer-Encoding",
                                       "Connection", "Keep-Alive",     "Proxy-Connection",
                                       "Te",         "Trailer",        "Upgrade"};
  // The comparison is exact, so the caller must pass the canonical form: "Te" matches, "te" does
  // not.
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* n) { return canonical == n; });
}

// Built on ErrAnswerTooLarge, the kind that RunOnly and RunChunked test for to stay silent when
// the sender wanted no answer.
errors::Error TooLarge(std::size_t size) {
  return errors::Error::WithText(ErrAnswerTooLarge,
                                 fmt::format("response body was too large, size: {} bytes", size));
}

}  // namespace

LocalClient::LocalClient(const Settings& s) : client_(LocalOptions(s)) {}

// Makes one request and gathers the answer's body in memory. The request's body is either a whole
// string, as RunOnly passes it, or a stream, which RunChunked fills chunk by chunk. A failure has
// status 0, so RespondWithError reports it by its kind.
Outcome LocalClient::Do(const std::string& method, const std::string& url, const HeaderMap& headers,
                        std::optional<std::string> body,
                        std::shared_ptr<http::client::Reader> stream,
                        std::chrono::milliseconds timeout, std::stop_token stop) const {
  http::client::Request req;
  req.method = method;
  req.url = url;
  for (const auto& [name, values] : headers) {
    if (HopField(http::client::Header::Canonical(name))) continue;
    for (const auto& v : values) req.header.Add(name, v);
  }
  req.body = std::move(body);
  req.body_reader = std::move(stream);
  req.timeout = timeout;
  req.stop = stop;
  std::string got;
  http::client::Sink sink;
  sink.headers = [](const http::client::Response& r) -> errors::Status {
    // A declared length over the limit is refused from the header alone. At most 18 digits are
    // converted, which fits std::stoull; a longer or malformed length is left to the count of real
    // bytes below.
    auto declared = r.header.Get("Content-Length");
    if (!declared.empty() && std::all_of(declared.begin(), declared.end(), ::isdigit) &&
        declared.size() < 19 && std::stoull(declared) > kMaxAnswerBytes)
      return errors::Fail(TooLarge(std::stoull(declared)));
    return {};
  };
  sink.data = [&got](std::string_view piece) -> errors::Status {
    // Checked before the append, so got never exceeds the limit: with room for 10 bytes, a piece
    // of 11 is refused whole.
    if (got.size() + piece.size() > kMaxAnswerBytes)
      return errors::Fail(TooLarge(got.size() + piece.size()));
    got.append(piece);
    return {};
  };
  auto res = client_.Do(req, sink);
  if (!res) return tl::unexpected(Failure{res.error(), 0});
  LocalAnswer a;
  a.status = res->status_code;
  a.headers.emplace();
  // Transfer-Encoding described the framing of the local hop and does not fit the joined body that
  // is sent on.
  for (const auto& [name, values] : res->header.Fields())
    if (name != "Transfer-Encoding") (*a.headers)[name] = values;
  a.body = std::move(got);
  return a;
}

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent-encoding once, or gives nothing when a '%' lacks two hex digits. "%2e" becomes
// ".", while "%252e" becomes the plain text "%2e".
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the string: in "a%4" the '%' is at 1, and 1 + 2 reaches the size
    // 3.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Encodes what could end or split a path segment: a '?' that arrived as "%3F" goes out as "%3F"
// again and cannot start a query.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Matches by prefix and without regard to case, so "Video.CGI" and "video.cgi2" are both
// restricted.
bool Restricted(std::string segment) {
  std::transform(segment.begin(), segment.end(), segment.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const char* kind : {"media.amp", "video.mjpg", "video.cgi"})
    if (segment.starts_with(kind)) return true;
  return false;
}

}  // namespace

// Only the part before the first '?' or '#' is decoded, resolved and encoded again; the tail is
// passed on unchanged. "zemra/a/./b/../c?x=1" gives "a/c?x=1". A refusal carries 403, so its text
// is sent to the cloud.
tl::expected<std::string, Failure> DevicePath(const std::string& url) {
  std::string rest = url.substr(std::min<std::size_t>(url.size(), 6));  // "zemra/" in any case
  const std::size_t cut = rest.find_first_of("?#");
  const std::string path = rest.substr(0, cut);
  const std::string tail = cut == std::string::npos ? "" : rest.substr(cut);
  auto refuse = [&](bool named) {
    return tl::unexpected(
        Failure{errors::Error(named ? fmt::format("Request {} is restricted", path)
                                    : std::string("Request is restricted")),
                403});
  };
  // Decoded first, so that an encoded dot or slash counts as one; the parts are what the
  // device-access service will see.
  auto decoded = Unescape(path);
  // A path that cannot be decoded or holds a NUL is refused without being quoted in the message.
  if (!decoded || decoded->find('\0') != std::string::npos) return refuse(false);
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    // A backslash separates like a slash, so "a\..\b" resolves to "b" as well.
    std::size_t end = decoded->find_first_of("/\\", at);
    std::string seg = decoded->substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (seg == "..") {
      if (parts.empty()) return refuse(true);  // above the root
      parts.pop_back();
    } else if (seg.empty()) {
      // "a//b" is "a/b", and a path may not begin with "//" (a network-path reference that
      // names another host); only a trailing slash stays.
      if (end == std::string::npos && !parts.empty()) parts.emplace_back();
    } else if (seg != ".") {
      // Tested as each part is read, so a restricted name is refused even when a later ".." would
      // remove it.
      if (Restricted(seg)) return refuse(true);
      parts.push_back(std::move(seg));
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += Escape(parts[i]);
  }
  return out + tail;
}

// Timeouts and cancellations come in two forms, the HTTP client's and this library's own, and both
// forms get the same word.
std::string ErrorKind(const errors::Error& e) {
  if (e.Is(http::client::ErrConnectionRefused)) return "connection-refused";
  if (e.Is(http::client::ErrTimeout) || e.Is(ErrDeadlineExceeded)) return "request-timeout";
  if (e.Is(http::client::ErrCanceled) || e.Is(ErrCanceled)) return "request-cancelled";
  return "unexpected";
}

// The status picks the form. With 0 the cloud gets 502, the kind in kErrorHeader and a fixed text,
// and the error's own message is not sent. With another, such as 403, it gets that status and the
// message, without kErrorHeader.
void RespondWithError(Writer& w, const DownlinkRequest& r, const errors::Error& e, int status) {
  std::optional<HeaderMap> headers = HeaderMap{};
  if (status == 0) (*headers)[kErrorHeader] = {ErrorKind(e)};
  const std::string payload = status != 0 ? e.Message() : std::string("request failed");
  const std::string text = DownlinkResponseText(headers, status != 0 ? status : 502, payload,
                                                r.requestId, r.correlationId, 0, true);
  if (auto st = w.Write(text); !st)
    ralog::Warnf(
        "Unable to send downlink request error message from respondWithError, err: {}, "
        "downlinkResponse is: {}",
        st.error().Message(), text);
}

// skipResponse is tested first, so such a request succeeds whatever the answer holds. A returned
// error is left to the caller, which reports it with RespondWithError.
errors::Status HandleResponse(Writer& w, const DownlinkRequest& r, LocalAnswer& a) {
  if (r.skipResponse) return {};
  if (a.status == 0) return errors::Fail("received statuscode 0 from response");
  if (a.body && a.body->size() > kMaxAnswerBytes) return errors::Fail(TooLarge(a.body->size()));
  if (a.headers) (*a.headers)[kSuccessHeader] = {std::to_string(a.status)};
  // A body of exactly kAnswerChunkBytes is not sent here but below, as a full piece 0 and an empty
  // final message 1.
  if (!a.body || a.body->size() < kAnswerChunkBytes) {
    return w.Write(DownlinkResponseText(
        a.headers, a.status, a.body ? std::optional<std::string_view>(*a.body) : std::nullopt,
        r.requestId, r.correlationId, 0, true));
  }
  // Whole pieces, the rest, then an empty final message: the end is reported by a read of its own.
  const std::string_view body = *a.body;
  std::size_t off = 0;
  for (std::int64_t n = 0;; ++n) {
    // For a body of two and a half pieces, take is full, full, half and then 0, so the messages
    // are numbered 0 to 3 and 3 is the final one.
    const std::size_t take = std::min(kAnswerChunkBytes, body.size() - off);
    const bool final = take == 0;
    auto text = DownlinkResponseText(
        n == 0 ? a.headers : std::nullopt, n == 0 ? a.status : 0,
        take ? std::optional<std::string_view>(body.substr(off, take)) : std::nullopt, r.requestId,
        r.correlationId, n, final);
    if (auto st = w.Write(text); !st)
      ralog::Infof("Failed to send downlinkResponse message, err: {}", st.error().Message());
    off += take;
    if (final) break;
  }
  return {};
}

}  // namespace edgelink::detail
