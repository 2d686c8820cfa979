/*
 * Sends a request, follows its redirects and turns the last answer into a Response or an error of
 * a known kind. Fetch and Post both end in Send; Fetch passes the body as a reader, Post as a
 * string that can be sent again. Send builds one Request and the redirect loop rewrites it in
 * place, so the deadline, stop token and headers set at the start carry over from hop to hop
 * unless the loop removes them. ResolveReference serves twice: for the caller's reference against
 * BaseURL, and for each Location against the address that sent it.
 */
#include "devicetools/fetch/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>

#include "base/text/text.h"
#include "devicetools/errors/errors.h"
#include "fmt/format.h"
#include "httpclient/url.h"

namespace devicetools::fetch {
namespace {

constexpr int kMaxRedirects = 10;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 would
    // be where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

errors::Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars rejects a leading '+', so the sign is cut off here and a '-' is applied again
  // at the return: "-5" parses as 5 and comes back as -5.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + (s.size() - digits.size()), s.data() + s.size(), v);
  // This test comes before the range test, so a number that is both too long and followed by other
  // characters is reported as invalid syntax. "12a" fails here because parsing stops at the 'a',
  // short of the end.
  if (digits.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return errors::Failf("parsing {}: invalid syntax", text::Quote(s));
  }
  if (ec == std::errc::result_out_of_range) {
    return errors::Failf("parsing {}: value out of range", text::Quote(s));
  }
  return !s.empty() && s.front() == '-' ? -v : v;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

errors::Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  if (base.empty()) return std::string(ref);
  // parse_uri demands a scheme, so a relative base is an error, while ref may be relative or
  // absolute.
  auto b = boost::urls::parse_uri(base);
  if (!b) return errors::Failf("parse {}: {}", text::Quote(base), b.error().message());
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) return errors::Failf("parse {}: {}", text::Quote(ref), r.error().message());
  boost::urls::url dest;
  auto rv = boost::urls::resolve(*b, *r, dest);
  if (!rv) return errors::Failf("parse {}: {}", text::Quote(ref), rv.error().message());
  return std::string(dest.buffer());
}

errors::Result<Response> Client::Fetch(Context ctx, std::string_view ref, std::string_view method,
                                       std::shared_ptr<http::client::Reader> body,
                                       const Headers* headers, Response* failed) const {
  return Send(std::move(ctx), ref, method, std::nullopt, std::move(body), headers, failed);
}

errors::Result<Response> Client::Post(Context ctx, std::string_view ref,
                                      std::string_view content_type, std::string body,
                                      Headers headers, Response* failed) const {
  // Assigning into the by-value copy replaces a "Content-Type" entry passed by the caller and
  // leaves the caller's own map unchanged.
  headers["Content-Type"] = std::string(content_type);
  return Send(std::move(ctx), ref, "POST", std::move(body), nullptr, &headers, failed);
}

errors::Result<Response> Client::Send(Context ctx, std::string_view ref, std::string_view method,
                                      std::optional<std::string> bytes,
                                      std::shared_ptr<http::client::Reader> reader,
                                      const Headers* headers, Response* failed) const {
  using errkind::Detail;
  Request req;
  auto url = ResolveReference(BaseURL, ref);
  if (!url) return tl::unexpected(Detail(errkind::ErrNetwork, url.error()));
  req.url = std::move(*url);
  req.method = std::string(method);
  req.body = std::move(bytes);
  req.body_reader = std::move(reader);
  req.stop = ctx;
  // The deadline is a fixed point in time taken once, before the first hop, so redirects use up
  // the same allowance instead of renewing it.
  if (Timeout.count() > 0) req.deadline = Clock::now() + Timeout;
  // Defaults go in first so that a header of the call with the same name replaces them.
  for (const auto& [name, value] : DefaultHeaders) req.header.Set(name, value);
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      // The length goes into its own field and not into the header set. A malformed value ends the
      // call before anything is sent, and any negative value becomes -1.
      if (EqualFold(name, "content-length")) {
        auto n = ParseInt64(value);
        if (!n) return tl::unexpected(Detail(errkind::ErrNetwork, n.error()));
        req.content_length = *n < 0 ? -1 : *n;
      } else {
        req.header.Set(name, value);
      }
    }
  }
  req.credentials = Credentials{Username, Password};
  req.expected_serial = Serial;
  const std::shared_ptr<AuthTransport> transport = Transport ? Transport : SharedAuthTransport();

  errors::Result<http::client::Response> got;
  for (int redirects = 0;; ++redirects) {
    got = transport->RoundTrip(req);
    if (!got) {
      const auto& kind =
          got.error().Is(http::client::ErrTimeout) ? errkind::ErrUnreachable : errkind::ErrNetwork;
      return tl::unexpected(Detail(kind, got.error()));
    }
    const std::string location = got->header.Get("Location");
    // A redirect status without a Location also leaves the loop, and is then reported as an
    // unexpected response by the status checks below.
    if (!IsRedirect(got->status_code) || location.empty()) break;
    const bool keeps_body = got->status_code == 307 || got->status_code == 308;
    // A body that could be read only once cannot go to the next address.
    if (keeps_body && req.body_reader) break;
    // Checked after an answer has arrived: redirects is 10 on the eleventh answer, so ten
    // redirects are followed and the eleventh is the error.
    if (redirects == kMaxRedirects) {
      return tl::unexpected(Detail(
          errkind::ErrNetwork,
          fmt::format("{} \"{}\": stopped after {} redirects", http::client::MethodWord(req.method),
                      http::client::WithoutQuery(req.url), kMaxRedirects)));
    }
    auto next = ResolveReference(req.url, location);
    if (!next) return tl::unexpected(Detail(errkind::ErrNetwork, next.error()));
    // Must run before req.url is overwritten, since it compares the old address with the new one.
    if (HostKey(*next).value_or("") != HostKey(req.url).value_or("")) {
      req.header.Del("Authorization");
      req.header.Del("Www-Authenticate");
      req.header.Del("Cookie");
    }
    req.url = std::move(*next);
    if (!keeps_body) {
      // HEAD stays HEAD; POST and other methods become GET. The body, its length and its type have
      // to go together, or the new request would describe a body it no longer has.
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.reset();
      req.body_reader.reset();
      req.content_length = -1;
      req.header.Del("Content-Type");
    }
  }

  Response resp;
  resp.Body = std::move(got->body);
  resp.Header = std::move(got->header);
  resp.status_ = got->status_code;
  const int status = resp.status_;
  // Moves resp into *failed, so resp must not be used after a call; each use below returns at
  // once. Errors raised earlier, in the loop or while building the request, leave *failed
  // untouched.
  auto fail = [&](errors::Error e) -> errors::Result<Response> {
    if (failed != nullptr) *failed = std::move(resp);
    return tl::unexpected(std::move(e));
  };
  if (status == 401) return fail(errkind::Kind(errkind::ErrInvalidCredentials));
  if (status == 403) return fail(errkind::Kind(errkind::ErrNotAuthorized));
  // The order counts: 5xx must be tested before the wider 300 check, which would otherwise take
  // it. Anything below 300 is a success.
  if (status >= 500) return fail(errkind::ServerFailure(status));
  if (status >= 300) return fail(Detail(errkind::ErrUnexpectedResponse, status));
  return resp;
}

}  // namespace devicetools::fetch
