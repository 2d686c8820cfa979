/*
 * Limits request bodies and puts a handler behind Basic credentials with a throttle on guessing.
 * The pin handler first asks Throttle::Admit, which charges the attempt to its source and to a
 * budget shared by all sources; then the credentials are compared, and Succeeded undoes the charge
 * if they were right. A wrong or missing code therefore needs no further bookkeeping. One
 * Throttle, guarded by its mutex, serves all copies of the handler.
 */
#include "api/middleware/middleware.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "http/source.h"

namespace middleware {

http::Handler MaxPostBodySizeAllowed(http::Handler next) {
  return http::MaxBodySize(kMaxPostBodySize)(std::move(next));
}

PinCodeOptions PinCodeOptionsFromEnvironment() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  PinCodeOptions o;
  auto duration = [](const char* name, milliseconds fallback) {
    // The cast cuts off fractions, so a setting below one millisecond becomes zero and is refused
    // like a zero one.
    auto d = duration_cast<milliseconds>(utils::MustEnvVarTime(name, fallback));
    if (d <= milliseconds::zero()) logging::Panicf("{} must be a positive duration", name);
    return d;
  };
  o.max_failures =
      static_cast<int>(utils::MustEnvVarInt("TARN_SC_PIN_MAX_FAILURES", o.max_failures, 1));
  o.first_pause = duration("TARN_SC_PIN_FIRST_PAUSE", o.first_pause);
  // The cap is raised to the first pause if it is lower: a first pause of 2 h with the default cap
  // of 1 h gives a cap of 2 h.
  o.max_pause = std::max(o.first_pause, duration("TARN_SC_PIN_MAX_PAUSE", o.max_pause));
  o.global_failures =
      static_cast<int>(utils::MustEnvVarInt("TARN_SC_PIN_GLOBAL_FAILURES", o.global_failures, 1));
  o.global_refill = duration("TARN_SC_PIN_GLOBAL_REFILL", o.global_refill);
  o.max_sources = static_cast<std::size_t>(
      utils::MustEnvVarInt("TARN_SC_PIN_MAX_SOURCES", static_cast<int64_t>(o.max_sources), 1));
  return o;
}

namespace {

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // The lengths are no secret (a code has four digits); the bytes are compared in full.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(PinCodeOptions o)
      : opts_(std::move(o)), tokens_(opts_.global_failures), at_(Now()) {}

  // Counts an attempt of the source; the seconds to wait instead when it is refused.
  long long Admit(const std::string& source) {
    std::lock_guard lock(mu_);
    auto now = Now();
    auto it = sources_.find(source);
    // A refusal is not counted and spends no budget, so calling during a pause does not lengthen
    // it.
    if (it != sources_.end() && now < it->second.until) return Seconds(it->second.until - now);
    Refill(now);
    // With 0.5 left and a refill of 5 minutes, a whole failure is due in 150 s, answered as 151.
    if (tokens_ < 1) {
      return Seconds(
          std::chrono::duration_cast<Clock::duration>(opts_.global_refill * (1 - tokens_)));
    }
    if (it == sources_.end()) {
      if (sources_.size() >= opts_.max_sources) {
        std::erase_if(sources_, [now](const auto& e) { return e.second.until <= now; });
      }
      // Still full means that each entry left is paused; the wait lasts until the first of them is
      // free.
      if (sources_.size() >= opts_.max_sources) {
        auto first = std::min_element(
            sources_.begin(), sources_.end(),
            [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
        return Seconds(first->second.until - now);
      }
      it = sources_.emplace(source, Entry{}).first;
    }
    tokens_ -= 1;
    Entry& e = it->second;
    ++e.attempts;
    // The pause is set before the code is compared; Succeeded removes it with the entry. With the
    // defaults the 5th attempt gives 10 s, the 6th 20 s, the 13th 2560 s, and the 14th would give
    // 5120 s, cut to 3600 s. The loop stops at the cap, so a large count does not overflow the
    // pause.
    if (e.attempts >= opts_.max_failures) {
      auto pause = opts_.first_pause;
      for (int i = opts_.max_failures; i < e.attempts && pause < opts_.max_pause; ++i) pause *= 2;
      e.until = now + std::min(pause, opts_.max_pause);
    }
    return 0;
  }

  // The admitted attempt was right: the source starts afresh and its budget is given back.
  void Succeeded(const std::string& source) {
    std::lock_guard lock(mu_);
    sources_.erase(source);
    tokens_ = std::min<double>(tokens_ + 1, opts_.global_failures);
  }

 private:
  struct Entry {
    int attempts = 0;
    Clock::time_point until{};
  };

  Clock::time_point Now() const { return opts_.clock ? opts_.clock() : Clock::now(); }
  static long long Seconds(Clock::duration d) {
    // Cuts off the fraction and adds one: 0.3 s gives 1, since 0 would mean admitted.
    return std::chrono::duration_cast<std::chrono::seconds>(d).count() + 1;
  }
  void Refill(Clock::time_point now) {
    // Refills in fractions: 150 s at one per 5 minutes adds 0.5.
    if (now > at_) {
      tokens_ = std::min<double>(opts_.global_failures,
                                 tokens_ + std::chrono::duration<double>(now - at_) /
                                               std::chrono::duration<double>(opts_.global_refill));
    }
    at_ = std::max(at_, now);
  }

  const PinCodeOptions opts_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> sources_;
  double tokens_;  // global failures that may still be spent
  Clock::time_point at_;
};

}  // namespace

http::Middleware NewPinCodeHandler(std::string access_code, PinCodeOptions options) {
  auto throttle = std::make_shared<Throttle>(std::move(options));
  return [access_code, throttle](http::Handler next) -> http::Handler {
    return [access_code, throttle, next = std::move(next)](http::Request& req) {
      std::string source = http::SourceKey(req.remote_address);
      if (auto wait = throttle->Admit(source); wait > 0) {
        http::Response r = http::Response::Error(429);
        r.headers.Set("Retry-After", std::to_string(wait));
        return r;
      }
      auto creds = req.BasicAuth();
      bool ok = creds.has_value();
      // Both comparisons always run.
      bool user_ok = ok && ConstantTimeEqual(creds->user, "root");
      bool code_ok = ok && ConstantTimeEqual(creds->password, access_code);
      if (!(user_ok && code_ok)) return http::Response::Error(401);
      throttle->Succeeded(source);
      return next(req);
    };
  };
}

}  // namespace middleware
