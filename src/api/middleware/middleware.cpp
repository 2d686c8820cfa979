#include "api/middleware/middleware.h"

#include <openssl/crypto.h>

#include <map>
#include <memory>
#include <mutex>

namespace middleware {

http::Handler MaxPostBodySizeAllowed(http::Handler next) { return http::MaxBodySize(kMaxPostBodySize)(std::move(next)); }

namespace {

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // The lengths are no secret (a code has four digits); the bytes are compared in full.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Lockout {
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point until{};
  };
  PinCodeOptions opts;
  std::mutex mu;
  std::map<std::string, Entry> by_address;

  std::chrono::steady_clock::time_point Now() const {
    return opts.clock ? opts.clock() : std::chrono::steady_clock::now();
  }
  // Seconds left of the address's pause, or 0.
  long long Refused(const std::string& addr) {
    std::lock_guard lock(mu);
    auto it = by_address.find(addr);
    if (it == by_address.end()) return 0;
    auto now = Now();
    if (it->second.until <= now) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(it->second.until - now).count() + 1;
  }
  void Failed(const std::string& addr) {
    std::lock_guard lock(mu);
    if (by_address.size() > 10000) {
      // Bounded: forget addresses whose pause is over.
      auto now = Now();
      std::erase_if(by_address, [now](const auto& e) { return e.second.until <= now; });
    }
    Entry& e = by_address[addr];
    ++e.failures;
    if (e.failures < opts.max_failures) return;
    auto pause = opts.first_pause;
    for (int i = opts.max_failures; i < e.failures && pause < opts.max_pause; ++i) pause *= 2;
    if (pause > opts.max_pause) pause = opts.max_pause;
    e.until = Now() + pause;
  }
  void Succeeded(const std::string& addr) {
    std::lock_guard lock(mu);
    by_address.erase(addr);
  }
};

}  // namespace

http::Middleware NewPinCodeHandler(std::string access_code, PinCodeOptions options) {
  auto lockout = std::make_shared<Lockout>();
  lockout->opts = std::move(options);
  return [access_code, lockout](http::Handler next) -> http::Handler {
    return [access_code, lockout, next = std::move(next)](http::Request& req) {
      if (auto wait = lockout->Refused(req.remote_address); wait > 0) {
        http::Response r = http::Response::Error(429);
        r.headers.Set("Retry-After", std::to_string(wait));
        return r;
      }
      auto creds = req.BasicAuth();
      bool ok = creds.has_value();
      // Both comparisons always run.
      bool user_ok = ok && ConstantTimeEqual(creds->user, "root");
      bool code_ok = ok && ConstantTimeEqual(creds->password, access_code);
      if (!(user_ok && code_ok)) {
        lockout->Failed(req.remote_address);
        return http::Response::Error(401);
      }
      lockout->Succeeded(req.remote_address);
      return next(req);
    };
  };
}

}  // namespace middleware
