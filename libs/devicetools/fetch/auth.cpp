#include "devicetools/fetch/auth.h"

#include <openssl/rand.h>

#include <cctype>

#include "devicetools/errors/errors.h"
#include "fmt/format.h"
#include "httpclient/url.h"
#include "pkg/httpnet/auth.h"
#include "pkg/httpnet/digest.h"
#include "pkg/text/text.h"

namespace devicetools::fetch {
namespace {

// Devices offer "auth" among other options ("auth,auth-int"); that is the one we answer.
std::string ChooseQop(std::string_view offered) {
  for (std::string_view rest = offered; !rest.empty();) {
    size_t comma = rest.find(',');
    if (text::TrimSpace(rest.substr(0, comma)) == "auth") return "auth";
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return std::string(offered);
}

std::string QuotedField(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Errors of the round trip itself read as the HTTP client's do: `Get "<url>": <reason>`.
errors::Error URLError(const Request& req, const errors::Error& cause) {
  return errors::Error::WithText(
      cause,
      fmt::format("{} \"{}\": {}", http::client::MethodWord(req.method), req.url, cause.Message()));
}

errors::Result<AuthState> ParseOne(std::string_view value) {
  AuthState st;
  if (value.substr(0, 5) == "Basic") {
    st.scheme = AuthScheme::kBasic;
    return st;
  }
  if (value.substr(0, 6) != "Digest") return st;
  auto params = httpnet::ParseAuthParams(value.substr(6));
  if (!params) return tl::unexpected(errkind::Kind(errkind::ErrMalformedDigestChallenge));
  auto get = [&](const char* name) {
    auto it = params->find(name);
    return it == params->end() ? std::string() : it->second;
  };
  st.scheme = AuthScheme::kDigest;
  st.algorithm = get("algorithm");
  st.nonce = get("nonce");
  st.opaque = get("opaque");
  st.qop = ChooseQop(get("qop"));
  st.realm = get("realm");
  st.stale = text::ToLower(get("stale")) == "true";
  if (st.nonce.empty() || st.realm.empty()) {
    return tl::unexpected(errkind::Kind(errkind::ErrMalformedDigestChallenge));
  }
  return st;
}

}  // namespace

errors::Result<std::string> HostKey(std::string_view url) {
  auto u = http::client::ParseURL(url);
  if (!u) return tl::unexpected(u.error());
  std::string host = text::ToLower(u->hostname);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = u->port;
  if (port.empty()) port = text::ToLower(u->scheme) == "https" ? "443" : "80";
  return host + ":" + port;
}

errors::Result<ParsedChallenge> ParseChallenges(const std::vector<std::string>& values,
                                                bool allow_basic) {
  ParsedChallenge out;
  bool chosen = false;
  for (const auto& v : values) {
    auto st = ParseOne(v);
    if (!st) return tl::unexpected(st.error());
    if (st->scheme == AuthScheme::kDigest ||
        (st->scheme == AuthScheme::kBasic && allow_basic && !chosen)) {
      out.state = *st;
      chosen = true;
    }
  }
  out.stale = out.state.stale;
  return out;
}

errors::Status SetDigestAuth(Request& req, const AuthState& state, const std::string& username,
                             const std::string& password) {
  auto u = http::client::ParseURL(req.url);
  if (!u) return tl::unexpected(u.error());
  const std::string uri = u->RequestURI();
  if (!state.algorithm.empty() && state.algorithm != "MD5") {
    return errors::Failf("[digest]: unsupported algorithm: {}", text::Quote(state.algorithm));
  }
  if (!state.qop.empty() && state.qop != "auth") {
    return errors::Failf("[Digest]: unsupported qop: {}", text::Quote(state.qop));
  }
  const std::string nc = fmt::format("{:08x}", state.nc);
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) return errors::Fail("[digest]: no random bytes for cnonce");
  std::string cnonce;
  for (unsigned char c : raw) cnonce += fmt::format("{:02x}", c);

  const std::string ha1 = httpnet::MD5Hex(username + ":" + state.realm + ":" + password);
  const std::string ha2 = httpnet::MD5Hex(req.method + ":" + uri);
  const bool auth = state.qop == "auth";
  const std::string response = auth ? httpnet::MD5Hex(ha1 + ":" + state.nonce + ":" + nc + ":" +
                                                      cnonce + ":" + state.qop + ":" + ha2)
                                    : httpnet::MD5Hex(ha1 + ":" + state.nonce + ":" + ha2);

  std::vector<std::string> parts = {"username=" + QuotedField(username),
                                    "realm=" + QuotedField(state.realm), "uri=" + QuotedField(uri)};
  if (!state.algorithm.empty()) parts.push_back("algorithm=" + state.algorithm);
  parts.push_back("nonce=" + QuotedField(state.nonce));
  if (auth) {
    parts.push_back("nc=" + nc);
    parts.push_back("cnonce=" + QuotedField(cnonce));
    parts.push_back("qop=" + state.qop);
  }
  parts.push_back("response=" + QuotedField(response));
  if (!state.opaque.empty()) parts.push_back("opaque=" + QuotedField(state.opaque));
  req.header.Set("Authorization", "Digest " + fmt::format("{}", fmt::join(parts, ", ")));
  return {};
}

AuthTransport::AuthTransport() : AuthTransport(Options{}) {}

AuthTransport::AuthTransport(Options options)
    : allow_basic_(options.allow_basic_auth),
      inner_(options.round_tripper ? std::move(options.round_tripper) : DefaultTransport()) {}

void AuthTransport::AddCredentials(std::string_view url, std::string username,
                                   std::string password) {
  auto key = HostKey(url);
  if (!key) key = HostKey("http://" + std::string(url));  // "host:port" alone
  if (!key) return;
  std::lock_guard l(mu_);
  Entry& e = store_[*key];
  e.username = std::move(username);
  e.password = std::move(password);
}

std::optional<AuthState> AuthTransport::StateFor(std::string_view url) const {
  auto key = HostKey(url);
  if (!key) return std::nullopt;
  std::lock_guard l(mu_);
  auto it = store_.find(*key);
  if (it == store_.end()) return std::nullopt;
  return it->second.state;
}

AuthTransport::Entry AuthTransport::Load(const std::string& key) {
  std::lock_guard l(mu_);
  Entry& e = store_[key];
  ++e.state.nc;
  return e;
}

void AuthTransport::Store(const std::string& key, const AuthState& state) {
  std::lock_guard l(mu_);
  store_[key].state = state;
}

void AuthTransport::Forget(const std::string& key, const AuthState& unanswerable) {
  std::lock_guard l(mu_);
  AuthState& st = store_[key].state;
  // A newer challenge stored meanwhile by another request stays.
  if (st.scheme == unanswerable.scheme && st.nonce == unanswerable.nonce &&
      st.algorithm == unanswerable.algorithm && st.qop == unanswerable.qop) {
    st = AuthState{};
  }
}

errors::Status AuthTransport::Authenticate(Request& req, const Entry& entry,
                                           const Credentials& creds) const {
  switch (entry.state.scheme) {
    case AuthScheme::kBasic:
      req.header.Set("Authorization", httpnet::BasicAuthValue(creds.username, creds.password));
      return {};
    case AuthScheme::kDigest:
      return SetDigestAuth(req, entry.state, creds.username, creds.password);
    case AuthScheme::kNone:
      break;
  }
  return {};
}

errors::Result<ParsedChallenge> AuthTransport::Challenge(const http::client::Response& resp) const {
  auto values = resp.header.Values("WWW-Authenticate");
  if (values.empty()) {
    return errors::Fail("401 response must have at least one WWW-Authenticate header");
  }
  return ParseChallenges(values, allow_basic_);
}

errors::Result<http::client::Response> AuthTransport::RoundTrip(const Request& in) {
  Request req = in;
  if (req.body_reader) {
    auto all = http::client::ReadAll(*req.body_reader);
    if (!all) return tl::unexpected(URLError(req, all.error()));
    req.body = std::move(*all);
    req.body_reader.reset();
  }
  if (req.content_length >= 0) {
    const int64_t have = req.body ? static_cast<int64_t>(req.body->size()) : 0;
    if (have != req.content_length) {
      return tl::unexpected(
          URLError(req, errors::Error(fmt::format("http: ContentLength={} with Body length {}",
                                                  req.content_length, have))));
    }
  }
  auto key = HostKey(req.url);
  if (!key) return tl::unexpected(URLError(req, key.error()));
  auto credentials = [&](const Entry& e) {
    return req.credentials.value_or(Credentials{e.username, e.password});
  };
  auto send = [&](const Entry& e) -> errors::Result<http::client::Response> {
    if (auto st = Authenticate(req, e, credentials(e)); !st) {
      Forget(*key, e.state);
      return tl::unexpected(URLError(req, st.error()));
    }
    return inner_->RoundTrip(req);
  };

  Entry entry = Load(*key);
  auto resp = req.header.Has("Authorization") ? inner_->RoundTrip(req) : send(entry);
  if (!resp || resp->status_code != 401) return resp;
  auto parsed = Challenge(*resp);
  if (!parsed) return tl::unexpected(URLError(req, parsed.error()));
  Store(*key, parsed->state);

  req.header.Del("Authorization");
  entry = Load(*key);
  resp = send(entry);
  if (!resp || resp->status_code != 401) return resp;
  parsed = Challenge(*resp);
  if (!parsed) return tl::unexpected(URLError(req, parsed.error()));
  Store(*key, parsed->state);
  if (parsed->stale) {
    return tl::unexpected(URLError(req, errors::Error("unexpected invalidated nonce")));
  }
  return resp;
}

std::shared_ptr<AuthTransport> SharedAuthTransport() {
  static const std::shared_ptr<AuthTransport> t = std::make_shared<AuthTransport>();
  return t;
}

}  // namespace devicetools::fetch
