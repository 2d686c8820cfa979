// Signs the site's requests to the cloud: a PS512 JSON web token in the header
// "X-Tarn-Qlx-Site-Jwt", made with the site's RSA key for cloud requests and its key ID
// (organisation ID "_" site ID). Three forms: one cached token for every request, a token per
// request covering its header fields, and a token per header map covering all its values.
//
// Thread-safe: the fixed fields are only read; the cached token is made once under a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "jws/jws.h"

namespace digitalsignature {

inline constexpr char kHeaderName[] = "X-Tarn-Qlx-Site-Jwt";

// An RSA private key.
using PrivateKey = jws::RSAKey;

class Handler {
 public:
  // key may be null: every signing then fails.
  Handler(std::string kid, std::shared_ptr<const PrivateKey> privateKey);

  // Sets the header to the cached token (made at the first call, claims {}).
  errors::Status SignUsingCachedJWTRequest(http::client::Request& req);
  // A new token whose "headers" claim holds the first value of every field but Host.
  errors::Status CreateRequestSignature(http::client::Request& req) const;
  // A new token whose "headers" claim holds all values of the map but Host; adds the token
  // to the caller's map and returns it. A null map fails.
  errors::Result<http::client::Header*> SignRequest(http::client::Header* header) const;

 private:
  errors::Result<std::string> Token(const http::client::Header::Map& headers) const;

  std::string kid;
  std::shared_ptr<const PrivateKey> privateKey;
  std::mutex mu_;
  std::string jwtToken;
};

}  // namespace digitalsignature
