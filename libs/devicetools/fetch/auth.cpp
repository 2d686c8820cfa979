/*
 * Sends a request bare, reads the challenge of a 401 and sends the request once more with an
 * answer computed from it. ParseChallenges picks one challenge, Store merges it into the entry of
 * the host and port, Load counts up and copies that entry, and Authenticate turns the copy into an
 * Authorization header. The order matters: the serial check comes before Store, and Store before
 * Load, so that the nonce count belongs to the challenge being answered. The entries are shared by
 * all requests of a transport, and mu_ is held for single map steps but not while a request is on
 * the wire.
 */
#include "devicetools/fetch/auth.h"

#include <cctype>

#include "base/text/text.h"
#include "devicetools/errors/errors.h"
#include "fmt/format.h"
#include "httpclient/auth.h"
#include "httpclient/url.h"

namespace devicetools::fetch {
namespace {

// Errors of the round trip itself read as the HTTP client's do: `Get "<url>": <reason>`,
// without the URL's query.
errors::Error URLError(const Request& req, const errors::Error& cause) {
  // The cause stays reachable under the new text, so IsKind still finds, for example,
  // ErrMalformedDigestChallenge in what RoundTrip returns.
  return errors::Error::WithText(cause,
                                 fmt::format("{} \"{}\": {}", http::client::MethodWord(req.method),
                                             http::client::WithoutQuery(req.url), cause.Message()));
}

// A value that starts with neither word gives a state of scheme kNone and no error, so "Negotiate
// abc" is passed over by ParseChallenges.
errors::Result<AuthState> ParseOne(std::string_view value) {
  AuthState st;
  if (value.substr(0, 5) == "Basic") {
    st.scheme = AuthScheme::kBasic;
    return st;
  }
  if (value.substr(0, 6) != "Digest") return st;
  auto params = http::client::ParseAuthParams(value.substr(6));
  if (!params) return tl::unexpected(errkind::Kind(errkind::ErrMalformedDigestChallenge));
  // A directive that is absent reads as an empty string, so the check below treats a missing nonce
  // and an empty one alike.
  auto get = [&](const char* name) {
    auto it = params->find(name);
    return it == params->end() ? std::string() : it->second;
  };
  st.scheme = AuthScheme::kDigest;
  st.algorithm = get("algorithm");
  st.nonce = get("nonce");
  st.opaque = get("opaque");
  // Devices offer "auth" among other options ("auth,auth-int"); that is the one we answer.
  st.qop = http::client::ChooseQop(get("qop"));
  st.realm = get("realm");
  st.stale = text::ToLower(get("stale")) == "true";
  // Realm and nonce both go into the digest hash, so no answer can be computed without them.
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
  // A colon inside the host name means an IPv6 address; the brackets keep it apart from the port,
  // as in "[::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = u->port;
  if (port.empty()) port = text::ToLower(u->scheme) == "https" ? "443" : "80";
  return host + ":" + port;
}

// The first value that opens with a Digest or Basic realm decides: if it names no well-formed
// serial the result is empty, and later values are not consulted.
std::optional<std::string> ChallengeSerial(const std::vector<std::string>& challenges) {
  for (const auto& v : challenges) {
    const std::string up = text::ToUpper(v);
    if (up.rfind("DIGEST REALM", 0) != 0 && up.rfind("BASIC REALM", 0) != 0) continue;
    const size_t p = up.find("TARN_");
    // 5 is the length of "TARN_" and 12 that of the serial. In Digest realm="TARN_ACCC8E012345"
    // the mark is found at 14, so the serial fills positions 19 to 30 and the text must have at
    // least 31 characters.
    if (p == std::string::npos || up.size() < p + 5 + 12) return std::nullopt;
    const std::string serial = up.substr(p + 5, 12);
    for (char c : serial)
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == ':' || c == '-'))
        return std::nullopt;
    return serial;
  }
  return std::nullopt;
}

// One malformed Digest value fails the whole set, even after a good one. When nothing can be
// chosen the result is a state of scheme kNone, not an error.
errors::Result<ParsedChallenge> ParseChallenges(const std::vector<std::string>& values,
                                                bool allow_basic) {
  ParsedChallenge out;
  bool chosen = false;
  for (const auto& v : values) {
    auto st = ParseOne(v);
    if (!st) return tl::unexpected(st.error());
    // A Digest value replaces whatever was chosen before it, while a Basic one counts only as long
    // as nothing is chosen; "Basic, Digest" and "Digest, Basic" therefore both end in Digest.
    if (st->scheme == AuthScheme::kDigest ||
        (st->scheme == AuthScheme::kBasic && allow_basic && !chosen)) {
      out.state = *st;
      chosen = true;
    }
  }
  out.stale = out.state.stale;
  return out;
}

// Expects state.nc to be counted up already, as Load does. The header is set last, so a failure
// leaves the request as it was.
errors::Status SetDigestAuth(Request& req, const AuthState& state, const std::string& username,
                             const std::string& password) {
  auto u = http::client::ParseURL(req.url);
  if (!u) return tl::unexpected(u.error());
  const std::string uri = u->RequestURI();
  // An absent algorithm means MD5 in Digest authentication, so it is accepted here and left out of
  // the answer below.
  if (!state.algorithm.empty() && state.algorithm != "MD5") {
    return errors::Failf("[digest]: unsupported algorithm: {}", text::Quote(state.algorithm));
  }
  if (!state.qop.empty() && state.qop != "auth") {
    return errors::Failf("[Digest]: unsupported qop: {}", text::Quote(state.qop));
  }
  auto cnonce = http::client::NewClientNonce();
  if (!cnonce) return errors::Fail("[digest]: no random bytes for cnonce");
  http::client::DigestAnswer a{username, password, state.realm, state.nonce, req.method, uri};
  // Without a qop the hash covers the nonce alone; the count and the client nonce then stay out of
  // both the hash and the header.
  if (state.qop == "auth") {
    a.qop = state.qop;
    a.nc = http::client::NonceCountText(static_cast<uint64_t>(state.nc));
    a.cnonce = std::move(*cnonce);
  }

  std::vector<http::client::DigestDirective> d = {
      {"username", username}, {"realm", state.realm}, {"uri", uri}};
  // The false marks a value written without quotes: algorithm=MD5 but nonce="n".
  if (!state.algorithm.empty()) d.push_back({"algorithm", state.algorithm, false});
  d.push_back({"nonce", state.nonce});
  if (a.qop) {
    d.push_back({"nc", a.nc, false});
    d.push_back({"cnonce", a.cnonce});
    d.push_back({"qop", *a.qop, false});
  }
  d.push_back({"response", a.Response()});
  if (!state.opaque.empty()) d.push_back({"opaque", state.opaque});
  req.header.Set("Authorization", http::client::DigestAuthorization(d));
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

void AuthTransport::ExpectSerial(std::string_view url, std::string serial) {
  auto key = HostKey(url);
  if (!key) key = HostKey("http://" + std::string(url));
  if (!key) return;
  std::lock_guard l(mu_);
  // Kept in upper case because ChallengeSerial returns upper case and the two are compared as
  // plain strings.
  store_[*key].serial = text::ToUpper(serial);
}

std::optional<AuthState> AuthTransport::StateFor(std::string_view url) const {
  auto key = HostKey(url);
  if (!key) return std::nullopt;
  std::lock_guard l(mu_);
  auto it = store_.find(*key);
  if (it == store_.end()) return std::nullopt;
  return it->second.state;
}

// Counting and copying happen under one lock, so two threads that answer the same nonce get
// different counts. The count of a fresh challenge is 0, which makes its first answer 00000001.
AuthTransport::Entry AuthTransport::Load(const std::string& key) {
  std::lock_guard l(mu_);
  Entry& e = store_[key];
  ++e.state.nc;
  return e;
}

// With nonce n1 stored at count 1, the same challenge again leaves the count at 1 and the next
// Load gives 2. A new nonce, or a stale one, replaces the state and starts again from 0.
void AuthTransport::Store(const std::string& key, const AuthState& state) {
  std::lock_guard l(mu_);
  AuthState& st = store_[key].state;
  // The same challenge again: its nonce count goes on (a device refuses a count it has seen).
  if (st.scheme == state.scheme && st.nonce == state.nonce && st.realm == state.realm &&
      !state.stale) {
    st.opaque = state.opaque;
    st.qop = state.qop;
    st.algorithm = state.algorithm;
    return;
  }
  st = state;
}

// Clears the challenge alone; the credentials and the expected serial of the entry remain for the
// next exchange.
void AuthTransport::Drop(const std::string& key) {
  std::lock_guard l(mu_);
  if (auto it = store_.find(key); it != store_.end()) it->second.state = AuthState{};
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
      req.header.Set("Authorization",
                     http::client::BasicAuthorization(creds.username, creds.password));
      return {};
    case AuthScheme::kDigest:
      return SetDigestAuth(req, entry.state, creds.username, creds.password);
    // The request goes out without an Authorization and this counts as success; the device's next
    // 401 then becomes the caller's result.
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
  // The copy keeps the header changes and the buffered body out of the caller's request.
  Request req = in;
  // A reader can be consumed once, but a 401 makes the body go out twice, so it is read into
  // memory first.
  if (req.body_reader) {
    auto all = http::client::ReadAll(*req.body_reader);
    if (!all) return tl::unexpected(URLError(req, all.error()));
    req.body = std::move(*all);
    req.body_reader.reset();
  }
  // A negative length means that none was declared. A mismatch is reported before anything is
  // sent.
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
    // The request's credentials replace the stored pair as a whole; a user name from one is not
    // combined with a password from the other.
    return req.credentials.value_or(Credentials{e.username, e.password});
  };
  auto send = [&](const Entry& e) -> errors::Result<http::client::Response> {
    if (auto st = Authenticate(req, e, credentials(e)); !st) {
      Forget(*key, e.state);
      return tl::unexpected(URLError(req, st.error()));
    }
    return inner_->RoundTrip(req);
  };

  // Never credentials ahead of this exchange's own challenge.
  auto resp = inner_->RoundTrip(req);
  if (!resp) {
    Drop(*key);  // the address no longer answers: its challenge is no longer the device's
    return resp;
  }
  if (resp->status_code != 401) return resp;
  auto parsed = Challenge(*resp);
  if (!parsed) return tl::unexpected(URLError(req, parsed.error()));
  std::string expected = text::ToUpper(req.expected_serial);
  if (expected.empty()) {
    // The lock ends with this block, because Drop and Store below take the same non-recursive
    // mutex.
    std::lock_guard l(mu_);
    if (auto it = store_.find(*key); it != store_.end()) expected = it->second.serial;
  }
  if (!expected.empty()) {
    const auto named = ChallengeSerial(resp->header.Values("WWW-Authenticate"));
    if (!named || *named != expected) {
      Drop(*key);
      return tl::unexpected(URLError(
          req, errors::Error(fmt::format(
                   "device serial did not match expected {} got auth header {}",
                   text::Quote(expected), text::Quote(resp->header.Get("WWW-Authenticate"))))));
    }
  }
  Store(*key, parsed->state);

  // A caller's own Authorization has just been refused; without this it would go out again when
  // the chosen scheme is kNone.
  req.header.Del("Authorization");
  Entry entry = Load(*key);
  resp = send(entry);
  if (!resp || resp->status_code != 401) return resp;
  parsed = Challenge(*resp);
  if (!parsed) return tl::unexpected(URLError(req, parsed.error()));
  // Stored before the stale check, so the newest challenge is kept even when the exchange ends in
  // an error.
  Store(*key, parsed->state);
  if (parsed->stale) {
    return tl::unexpected(URLError(req, errors::Error("unexpected invalidated nonce")));
  }
  return resp;
}

std::shared_ptr<AuthTransport> SharedAuthTransport() {
  // A local static is initialised once even when several threads make the first call together.
  static const std::shared_ptr<AuthTransport> t = std::make_shared<AuthTransport>();
  return t;
}

}  // namespace devicetools::fetch
