/*
 * Implements the request and response helpers and the composition of handlers. Query lookups scan
 * the parameters in order, and the Request methods interpret headers and body without changing
 * them. MaxBodySize wraps a handler in a BodyLimited, which cuts a long body and sets the flag
 * that ReadBody later turns into ErrBodyTooLarge; DeclaredBodyLimit finds that same wrapper again
 * to report its limit before any request runs through it.
 */
#include "http/message.h"

#include <algorithm>

#include "base/base64/base64.h"

namespace http {

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : params_) {
    if (k == key) return v;
  }
  // A missing key and a key with an empty value look the same here; Has tells them apart.
  return {};
}

std::vector<std::string> Query::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : params_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Query::Has(std::string_view key) const {
  return std::any_of(params_.begin(), params_.end(),
                     [&](const Param& p) { return p.first == key; });
}

// The view points into this request's body, so it holds only while the request lives and its body
// is not changed.
errors::Result<std::string_view> Request::ReadBody() const {
  if (body_too_large) return errors::Fail(ErrBodyTooLarge);
  return std::string_view(body);
}

std::optional<BasicCredentials> Request::BasicAuth() const {
  if (!headers.Has("Authorization")) return std::nullopt;
  std::string auth = headers.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  // The scheme is compared without regard to case, so "basic " is accepted too.
  if (auth.size() < kPrefix.size() ||
      !EqualFold(std::string_view(auth).substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = base64::Decode(std::string_view(auth).substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // Split at the first colon, so a password may contain colons but a user name may not: "bob:a:b"
  // gives user "bob" and password "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool Request::IsWebSocketUpgrade() const {
  if (method != "GET") return false;
  const auto connection = headers.Tokens("Connection");
  // Connection can list several tokens, so "keep-alive, Upgrade" counts as well.
  const bool upgrade = std::any_of(connection.begin(), connection.end(),
                                   [](const std::string& t) { return EqualFold(t, "upgrade"); });
  // The first Upgrade value exactly: the authorization middleware lets such a request pass
  // without a token, so every layer must agree on what an upgrade is.
  const auto values = headers.Values("Upgrade");
  return upgrade && !values.empty() && values.front() == "websocket";
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// For a code that StatusText does not know the phrase is empty, and the body is just the newline.
Response Response::Error(int status) { return Error(status, StatusText(status)); }

Response Response::Error(int status, std::string_view message) {
  Response r = Text(status, std::string(message) + "\n");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

// The views refer to string literals, so they stay valid for the whole run of the program.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

Handler Chain(const std::vector<Middleware>& middlewares, Handler h) {
  // Wrapping starts with the last middleware so that the first ends up outermost: {A, B} around h
  // gives A(B(h)). An empty list returns h as it came.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

namespace {

// A named type so that DeclaredBodyLimit can recognise it inside a Handler.
struct BodyLimited {
  std::size_t max_bytes;
  Handler next;
  Response operator()(Request& req) const {
    // With a limit of 4, a body of 10 bytes keeps its first 4 and the flag is set. The next
    // handler still runs; one that reads req.body directly instead of through ReadBody sees the
    // cut text and no error.
    if (req.body.size() > max_bytes) {
      req.body.resize(max_bytes);
      req.body_too_large = true;
    }
    return next(req);
  }
};

}  // namespace

Middleware MaxBodySize(std::size_t max_bytes) {
  // The BodyLimited must itself be what the Handler holds. Inside a lambda or another wrapper,
  // target() would no longer find it and the limit would not be reported.
  return [max_bytes](Handler next) -> Handler { return BodyLimited{max_bytes, std::move(next)}; };
}

std::optional<std::size_t> DeclaredBodyLimit(const Handler& h) {
  // Looks at the outermost layer only; target() gives null for any other callable and for an empty
  // Handler.
  if (const auto* b = h.target<BodyLimited>()) return b->max_bytes;
  return std::nullopt;
}

}  // namespace http
