// Gzip (RFC 1952) compression of a request body into memory. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "base/errors/errors.h"
#include "metrics/chunker/memoryreadwriteseeker.h"

namespace metrics::chunker {

// The bytes compressed at zlib's default level (6), in a stream whose cursor is at the start.
// Empty input gives a valid gzip stream of empty content.
errors::Result<MemoryReadWriteSeeker> GzipThis(std::string_view data);

}  // namespace metrics::chunker
