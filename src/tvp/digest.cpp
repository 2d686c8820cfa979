/*
 * Answers a device's digest challenge from a stored HA1, so the plain password is never needed.
 * ReadDigestUser finds the HA1 and ParseDigestChallenge the challenge; a DigestSession has to hold
 * both before Authorization can give a useful answer. With a qop, each answer also advances the
 * session's nonce count.
 */
#include "tvp/digest.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "httpclient/auth.h"

namespace tvp {

errors::Result<std::string> ReadDigestUser(const std::string& path, const std::string& user) {
  std::ifstream in(path);
  if (!in) return errors::Failf("open {}: no such file or directory", path);
  for (std::string line; std::getline(in, line);) {
    // The user field itself, not any name that begins with it ("rootless" is not "root").
    if (!line.starts_with(user + ":")) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ':');) fields.push_back(f);
    // getline yields no empty field after a final colon, so "root:realm:" would split into two
    // fields; this adds the third.
    if (!line.empty() && line.back() == ':') fields.emplace_back();
    // The first line matching the user decides: if it has the wrong shape the search ends with an
    // error.
    if (fields.size() != 3)
      return errors::Failf("expected user:realm:pwd, got a length of {}", fields.size());
    return fields[2];
  }
  return errors::Failf("did not find user {}", user);
}

errors::Result<DigestChallenge> ParseDigestChallenge(const std::vector<std::string>& values) {
  DigestChallenge c;
  for (const auto& v : values) {
    if (!v.starts_with("Digest ")) continue;
    auto params = http::client::ParseAuthParams(std::string_view(v).substr(7));
    if (!params) return errors::Failf("digest header malformed, {}", v);
    if (auto it = params->find("nonce"); it != params->end()) c.nonce = it->second;
    if (auto it = params->find("realm"); it != params->end()) c.realm = it->second;
    if (auto it = params->find("qop"); it != params->end()) c.qop = it->second;
    if (auto it = params->find("opaque"); it != params->end()) c.opaque = it->second;
  }
  // Also the exit when no value used the Digest scheme, since the nonce is then still empty.
  if (c.nonce.empty()) return errors::Fail("could not find nonce in digest authentication header");
  if (c.realm.empty()) return errors::Fail("could not find realm in digest authentication header");
  return c;
}

errors::Result<std::optional<std::string>> DigestSession::Authorization(const std::string& method,
                                                                        const std::string& uri) {
  // No challenge yet is not an error; the caller gets nullopt.
  if (!challenge) return std::optional<std::string>{};
  const auto& ch = *challenge;
  const std::string ha2 = http::client::MD5Hex(method + ":" + uri);
  std::vector<http::client::DigestDirective> d{
      {"username", username}, {"realm", ch.realm}, {"nonce", ch.nonce}, {"uri", uri}};
  std::string response;
  if (ch.qop) {
    // One attempt: the system's secure random source does not recover within a pause.
    auto cnonce = http::client::NewClientNonce();
    if (!cnonce)
      return errors::Fail(errors::Error::Wrap(cnonce.error(), "Failed to compute nonce"));
    const std::string qop = http::client::ChooseQop(*ch.qop);
    // Incremented before use, so the first answer carries 1. A failed client nonce returns earlier
    // and uses up no count.
    const std::string nc = http::client::NonceCountText(++nonceCount);
    response = http::client::MD5Hex(ha1 + ":" + ch.nonce + ":" + nc + ":" + *cnonce + ":" + qop +
                                    ":" + ha2);
    d.push_back({"cnonce", *cnonce});
    d.push_back({"nc", nc, false});
    d.push_back({"qop", qop, false});
  } else {
    // The older form without qop hashes neither client nonce nor count, so nonceCount stays
    // unchanged.
    response = http::client::MD5Hex(ha1 + ":" + ch.nonce + ":" + ha2);
  }
  d.push_back({"response", response});
  if (ch.opaque) d.push_back({"opaque", *ch.opaque});
  return std::optional<std::string>(http::client::DigestAuthorization(d));
}

}  // namespace tvp
