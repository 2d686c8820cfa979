// Response compression: a middleware that compresses the answers whose content type is in
// its list with gzip or deflate (zlib format), as the request's Accept-Encoding allows (gzip
// preferred; an encoding with q=0 is refused). Compressed answers carry Content-Encoding and
// "Vary: Accept-Encoding". Answers that already have a Content-Encoding, empty bodies, HEAD
// requests, 204/304 and WebSocket upgrades pass unchanged. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/message.h"

namespace http {

// level: zlib's 1 (fast) to 9 (small). content_types: media types ("application/json") or
// "type/*" patterns, compared without parameters and letter case.
Middleware Compress(int level, std::vector<std::string> content_types);

// The body compressed: "gzip" or "deflate".
errors::Result<std::string> CompressBody(std::string_view body, const std::string& encoding,
                                         int level);

}  // namespace http
