/*
 * Makes PS512 tokens over HTTP header fields and stores them in the site token header. The three
 * signing methods differ in the fields they hand to Token, which writes the JSON and has jws sign
 * it. The header is set only after a token was made, so a failure leaves it as it was.
 */
#include "pkg/digitalsignature/digitalsignature.h"

namespace digitalsignature {

namespace {

using jws::JSONString;

// Without headers the claims are a bare {}, with no "headers" member. Otherwise A with values 1
// and 2 and B with none give {"headers":{"A":["1","2"],"B":null}}.
std::string ClaimsJSON(const http::client::Header::Map& headers) {
  if (headers.empty()) return "{}";
  std::string out = "{\"headers\":{";
  bool first = true;
  for (const auto& [name, values] : headers) {  // ascending byte order of the names
    if (!first) out += ',';
    first = false;
    out += JSONString(name) + ":";
    if (values.empty()) {
      out += "null";
      continue;
    }
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + JSONString(values[i]);
    out += ']';
  }
  return out + "}}";
}

}  // namespace

Handler::Handler(std::string kid_, std::shared_ptr<const PrivateKey> key)
    : kid(std::move(kid_)), privateKey(std::move(key)) {}

errors::Result<std::string> Handler::Token(const http::client::Header::Map& headers) const {
  const std::string header = "{\"alg\":\"PS512\",\"kid\":" + JSONString(kid) + ",\"typ\":\"JWT\"}";
  if (!privateKey) return errors::Fail("private key can not be nil");
  return jws::Compact(jws::Algorithm::kPS512, *privateKey, header, ClaimsJSON(headers));
}

errors::Status Handler::SignUsingCachedJWTRequest(http::client::Request& req) {
  std::lock_guard l(mu_);
  // A failed attempt leaves jwtToken empty, so the next call tries again.
  if (jwtToken.empty()) {
    auto t = Token({});
    if (!t) return tl::unexpected(t.error());
    jwtToken = *t;
  }
  req.header.Set(kHeaderName, jwtToken);
  return errors::Ok();
}

errors::Status Handler::CreateRequestSignature(http::client::Request& req) const {
  http::client::Header::Map claim;
  for (const auto& [name, values] : req.header.Fields()) {
    // An earlier token in the request is not skipped: it is signed as an ordinary field, then
    // replaced by Set below.
    if (name == "Host" || values.empty()) continue;
    claim[http::client::Header::Canonical(name)] = {values.front()};
  }
  auto t = Token(claim);
  if (!t) return tl::unexpected(t.error());
  req.header.Set(kHeaderName, *t);
  return errors::Ok();
}

errors::Result<http::client::Header*> Handler::SignRequest(http::client::Header* header) const {
  if (header == nullptr) return errors::Fail("request header cannot be nil");
  // Host is erased from a copy, so the caller's map keeps it.
  http::client::Header::Map copy = header->Fields();
  copy.erase("Host");
  auto t = Token(copy);
  if (!t) return tl::unexpected(t.error());
  header->Set(kHeaderName, *t);
  return header;
}

}  // namespace digitalsignature
