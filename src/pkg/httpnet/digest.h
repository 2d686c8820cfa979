// The Digest (MD5) answer to a device's challenge, written by us: reading the challenge,
// the header layout the devices expect, and the process-wide nonce count.
//
// Thread-safe: the nonce count is one atomic counter; everything else works on values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "httpclient/client.h"
#include "pkg/errors/errors.h"

namespace httpnet {

// From the challenge: "nonce", "realm" and, when offered, "qop" and "opaque"; the request
// adds "uri", "method", "username" and "password".
using DigestComponents = std::map<std::string, std::string>;

// Splits the parameters of a challenge ("realm=\"x\", qop=\"auth,auth-int\", stale=false")
// into name -> value, unquoting quoted strings (backslash escapes). Stops before a following
// challenge of another scheme. Fails with "digest header malformed".
errors::Result<std::map<std::string, std::string>> ParseAuthParams(std::string_view params);

// Reads every WWW-Authenticate value that begins with "Digest"; nonce and realm must be
// there. A qop list that offers "auth" gives "auth".
errors::Result<DigestComponents> GetResponseDigestComponents(const http::client::Response& resp);

// Adds uri (path and query as on the request line), method, username and password.
void AddRequestDigestComponents(DigestComponents& c, const http::client::Request& req,
                                const std::string& username, const std::string& password);

// The Authorization value; advances the process-wide nonce count.
std::string BuildAuthHeaderDigest(const DigestComponents& c);

// The last nonce count handed out (for tests and diagnostics).
uint64_t CurrentNonceCount();

std::string MD5Hex(std::string_view data);

}  // namespace httpnet
