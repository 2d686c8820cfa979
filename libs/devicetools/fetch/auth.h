// The credential cache of the device-operations library: an HTTP round tripper that keeps,
// per device (host and port), the last authentication challenge received, answers Digest
// challenges (MD5, qop "auth") and, when allowed, Basic ones, and retries a request once
// after a 401.
//
// Credentials go only in answer to the challenge of the exchange itself, never ahead of it
// from the cache: whatever answers at a device's address (device TLS is not verified) first
// sees a request without credentials. When the device's serial is known (the request's
// expected_serial, or ExpectSerial), only a challenge whose realm names it is answered; a
// challenge naming another serial, or none, fails the exchange unanswered. The cached
// challenge is dropped when the address stops answering or answers for another serial; it
// serves to continue the nonce count when the device challenges with the same nonce again.
//
// Credentials travel with each request (Request::credentials), so clients of different
// devices, or of one device with different accounts, never use each other's; AddCredentials
// keeps credentials for callers whose requests carry none (a reverse proxy). A challenge that
// cannot be answered (another algorithm or qop) is not kept: the next request to that device
// goes without credentials and reads the device's challenge again.
//
// Thread-safety: any number of threads may use one AuthTransport at once. Each load and store
// of a device's entry takes the lock for that step only; concurrent requests that reuse one
// cached nonce get distinct nonce counts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "devicetools/fetch/transport.h"

namespace devicetools::fetch {

enum class AuthScheme { kNone = 0, kBasic = 1, kDigest = 2 };

// The challenge state of one device.
struct AuthState {
  AuthScheme scheme = AuthScheme::kNone;
  std::string algorithm;  // as received
  int64_t nc = 0;         // nonce count of the last answer
  std::string nonce;
  std::string opaque;
  std::string qop;  // "auth" when the offered list has it, else as received
  std::string realm;
  bool stale = false;
};

// The state chosen from the WWW-Authenticate values of a 401: the last Digest challenge, or
// the first Basic one when Basic may be answered and no Digest challenge came.
struct ParsedChallenge {
  AuthState state;
  bool stale = false;
};
errors::Result<ParsedChallenge> ParseChallenges(const std::vector<std::string>& values,
                                                bool allow_basic);

// Sets the request's "Authorization" to the Digest answer for the state.
errors::Status SetDigestAuth(Request& req, const AuthState& state, const std::string& username,
                             const std::string& password);

class AuthTransport : public RoundTripper {
 public:
  struct Options {
    bool allow_basic_auth = false;
    // The transport underneath; DefaultTransport() when absent.
    std::shared_ptr<RoundTripper> round_tripper;
  };
  AuthTransport();
  explicit AuthTransport(Options options);

  // Stores credentials for the host and port of url (an absolute URL), keeping its state.
  void AddCredentials(std::string_view url, std::string username, std::string password);
  // The serial the device at the host and port of url must name in its challenge.
  void ExpectSerial(std::string_view url, std::string serial);

  // At most two requests: the request without credentials (unless the caller set an
  // Authorization of its own) and, after a 401 naming the expected serial, one retry
  // answering that challenge. A second 401 is the result, unless its challenge says stale
  // ("unexpected invalidated nonce").
  errors::Result<http::client::Response> RoundTrip(const Request& req) override;

  // The state kept for the host and port of url, if any (diagnostics and tests).
  std::optional<AuthState> StateFor(std::string_view url) const;

  bool AllowBasicAuth() const { return allow_basic_; }

 private:
  struct Entry {
    std::string username;
    std::string password;
    std::string serial;  // upper case; "" when none is expected
    AuthState state;
  };
  Entry Load(const std::string& key);
  void Store(const std::string& key, const AuthState& state);
  void Forget(const std::string& key, const AuthState& unanswerable);
  void Drop(const std::string& key);
  errors::Status Authenticate(Request& req, const Entry& entry, const Credentials& creds) const;
  errors::Result<ParsedChallenge> Challenge(const http::client::Response& resp) const;

  const bool allow_basic_;
  const std::shared_ptr<RoundTripper> inner_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> store_;  // by "host:port"
};

// The key of a URL's device: lower-case host name and port (the scheme's when not given).
errors::Result<std::string> HostKey(std::string_view url);

// The serial a challenge's realm names (the 12 characters after "TARN_", upper case), if any.
std::optional<std::string> ChallengeSerial(const std::vector<std::string>& challenges);

// The process-wide AuthTransport (Basic not answered, DefaultTransport underneath) of every
// Client without a transport of its own.
std::shared_ptr<AuthTransport> SharedAuthTransport();

}  // namespace devicetools::fetch
