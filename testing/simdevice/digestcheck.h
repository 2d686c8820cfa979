// Server-side check of an HTTP Digest answer (RFC 2617 / RFC 7616, MD5), written apart from
// the client's writer so that the two can be tested against each other.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace simdevice {

// The parameters of an "Authorization: Digest ..." value (names lower-cased, quoted values
// unescaped); nullopt when the value is no Digest answer or does not parse.
std::optional<std::map<std::string, std::string>> ParseDigestAnswer(std::string_view value);

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string qop;     // offered qop list, "" = none offered
  std::string opaque;  // "" = none
};

struct DigestVerdict {
  bool ok = false;
  std::string reason;  // why it was refused
  std::string username;
  std::string nc;   // as sent
  std::string qop;  // as answered
};

// Checks the answer against the challenge it answers, the request's method and target, and
// the user's password.
DigestVerdict CheckDigest(const std::map<std::string, std::string>& answer,
                          const DigestChallenge& challenge, std::string_view method,
                          std::string_view target, const std::string& password);

std::string Md5Hex(std::string_view s);

}  // namespace simdevice
