// The pieces of an answer to an HTTP authentication challenge that every client of ours
// shares: the Basic value, and for Digest (MD5, RFC 2617) the challenge's parameters, the
// response digest, the client nonce and the Authorization value's directive list. Which
// challenge to answer, the nonce count and the order of the directives are the caller's.
//
// Thread-safe: pure functions (NewClientNonce reads the CSPRNG).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace http::client {

// "Basic " + base64(username ":" password).
std::string BasicAuthorization(std::string_view username, std::string_view password);

// Splits the parameters of a challenge ("realm=\"x\", qop=\"auth,auth-int\", stale=false")
// into name -> value, unquoting quoted strings (backslash escapes). Stops before a following
// challenge of another scheme. Fails with "digest header malformed".
errors::Result<std::map<std::string, std::string>> ParseAuthParams(std::string_view params);

// "auth" when the offered qop list has it; the value as offered otherwise.
std::string ChooseQop(std::string_view offered);

std::string MD5Hex(std::string_view data);

// 8 bytes of the CSPRNG as 16 lower-case hex digits; fails when the source does.
errors::Result<std::string> NewClientNonce();

// The nonce count as the answer writes it: 8 lower-case hex digits.
std::string NonceCountText(uint64_t nc);

// The response digest of an answer.
struct DigestAnswer {
  std::string username, password, realm, nonce, method, uri;
  std::optional<std::string> qop;  // the qop answered; with one, nc and cnonce enter the digest
  std::string nc;
  std::string cnonce;
  // MD5(HA1:nonce:nc:cnonce:qop:HA2) with a qop, MD5(HA1:nonce:HA2) without.
  std::string Response() const;
};

// One directive of the Authorization value: name=value, the value in double quotes (with
// backslash escapes) when quoted.
struct DigestDirective {
  std::string name;
  std::string value;
  bool quoted = true;
};
// "Digest " and the directives joined by ", ".
std::string DigestAuthorization(const std::vector<DigestDirective>& directives);

}  // namespace http::client
