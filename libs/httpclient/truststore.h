// The process's trust stores: one X509_STORE per set of trust options (the system's roots, a
// CA bundle file, a PEM text), parsed at its first use and then shared, by reference count, by
// every client and connection that trusts the same roots. Parsing a system bundle of a few
// hundred roots costs milliseconds of CPU and much allocation; a client made per exchange
// must never pay it.
//
// A bundle file (the system's or a CA file) is parsed again only once it has changed (size,
// modification time or inode): the clients that ask after the change get the new roots, those
// holding the old store keep it. At most kMaxTrustStores sets are kept; past that the one
// used least recently leaves the cache (its holders keep their reference). A load that fails
// is not kept: the next call tries again.
//
// Thread-safety: every function may be called from any thread at any time. A store handed
// out is never changed afterwards; OpenSSL locks its own lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/errors/errors.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace http::client {

struct TrustOptions {
  std::string ca_file;  // PEM bundle file; with ca_pem empty too: the system's roots
  std::string ca_pem;   // PEM bundle text; used instead of ca_file when set
  // With ca_pem: the system's roots as well, when the system has them.
  bool and_system_roots = false;
};

// A counted reference to a loaded store (X509_STORE_free at the last release).
using TrustStore = std::shared_ptr<x509_store_st>;

inline constexpr std::size_t kMaxTrustStores = 16;

// The store for these options, parsed now only when no current one is cached. Errors: the
// file or text holds no usable certificate ("error setting certificate file: <path>", "error
// setting certificate verify locations: no certificate").
errors::Result<TrustStore> SharedTrustStore(const TrustOptions& options);

// How many stores were parsed since the process started (tests and figures).
std::uint64_t TrustStoreLoads();

}  // namespace http::client
