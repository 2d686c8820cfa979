/*
 * Reads a Digest challenge into a map of named parts, adds the request's own parts and turns the
 * whole into an Authorization value. The three steps run in that order on one map, and whether
 * "qop" or "opaque" is present decides which directives are written. The only shared state is the
 * atomic nonce count, which each built header advances.
 */
#include "pkg/httpnet/digest.h"

#include <atomic>

#include "base/log/log.h"
#include "httpclient/auth.h"
#include "httpclient/url.h"

namespace httpnet {
namespace {

std::atomic<uint64_t> nonce_count{0};

}  // namespace

errors::Result<DigestComponents> GetResponseDigestComponents(const http::client::Response& resp) {
  DigestComponents c;
  for (const auto& v : resp.header.Values("WWW-Authenticate")) {
    // This match is case-sensitive, so values of other schemes and other spellings of the name are
    // passed over.
    if (v.size() < 6 || v.compare(0, 6, "Digest") != 0) continue;
    size_t sp = v.find(' ');
    if (sp == std::string::npos) continue;
    auto params = http::client::ParseAuthParams(std::string_view(v).substr(sp));
    if (!params) return tl::unexpected(params.error());
    for (const char* key : {"nonce", "realm", "qop", "opaque"}) {
      auto it = params->find(key);
      // An absent parameter stays out of the map instead of being stored empty; the header builder
      // tests for presence.
      if (it == params->end()) continue;
      c[key] = std::string_view(key) == "qop" ? http::client::ChooseQop(it->second) : it->second;
    }
  }
  for (const char* key : {"nonce", "realm"}) {
    if (c.find(key) == c.end()) {
      return errors::Failf("could not find {} in digest authentication header", key);
    }
  }
  return c;
}

void AddRequestDigestComponents(DigestComponents& c, const http::client::Request& req,
                                const std::string& username, const std::string& password) {
  auto u = http::client::ParseURL(req.url);
  // A URL that does not parse is used as it stands, so this step has no error to report.
  c["uri"] = u ? u->RequestURI() : req.url;
  c["method"] = req.method.empty() ? "GET" : req.method;
  c["username"] = username;
  c["password"] = password;
}

uint64_t CurrentNonceCount() { return nonce_count.load(); }

std::string BuildAuthHeaderDigest(const DigestComponents& comps) {
  auto get = [&](const char* k) -> std::string {
    auto it = comps.find(k);
    return it == comps.end() ? std::string() : it->second;
  };
  const bool has_qop = comps.count("qop") != 0;
  http::client::DigestAnswer a{get("username"), get("password"), get("realm"),
                               get("nonce"),    get("method"),   get("uri")};
  if (has_qop) a.qop = get("qop");
  // fetch_add returns the old value, so adding 1 gives the count this call claimed: 1 for the
  // first header, 2 for the next. Concurrent callers get different numbers. The count advances
  // even when no qop was offered and nc is not written.
  a.nc = http::client::NonceCountText(nonce_count.fetch_add(1) + 1);
  if (auto cnonce = http::client::NewClientNonce()) {
    a.cnonce = std::move(*cnonce);
  } else {
    logging::Warnf("Failed to read nonce");
  }

  std::vector<http::client::DigestDirective> d = {
      {"username", a.username}, {"realm", a.realm}, {"nonce", a.nonce}, {"uri", a.uri}};
  if (has_qop) {
    d.push_back({"cnonce", a.cnonce});
    d.push_back({"nc", a.nc});
    d.push_back({"qop", *a.qop});
  }
  // The response is computed only now because it depends on the fields filled in above, among them
  // qop, nc and cnonce.
  d.push_back({"response", a.Response()});
  if (has_qop) d.push_back({"algorithm", "MD5", false});
  if (comps.count("opaque") != 0) d.push_back({"opaque", get("opaque")});
  return http::client::DigestAuthorization(d);
}

}  // namespace httpnet
