// The Digest (MD5) answer of the probe-then-authenticate exchange: reading the device's
// challenge, the header layout the devices expect, and the process-wide nonce count. Built on
// the shared challenge pieces of httpclient/auth.h.
//
// Thread-safe: the nonce count is one atomic counter; everything else works on values.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/errors/errors.h"
#include "httpclient/client.h"

namespace httpnet {

// From the challenge: "nonce", "realm" and, when offered, "qop" and "opaque"; the request
// adds "uri", "method", "username" and "password".
using DigestComponents = std::map<std::string, std::string>;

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

}  // namespace httpnet
