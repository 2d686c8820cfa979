// The site-wide allow-Basic flag: may a device request answer a Basic challenge?
//
// One AuthenticationObserver is built at start-up with the site record's current value; the
// start-up follows the site's change events and hands each to OnSiteChange, which keeps the
// flag in step. Any thread may call IsBasicAllowed (read lock); the flag is written through
// OnSiteChange / SetBasicAllowed (write lock).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>

namespace httpnet {

class IAuthenticationObserver {
 public:
  virtual ~IAuthenticationObserver() = default;
  virtual bool IsBasicAllowed() const = 0;
};

// The site record's allow-Basic field before and after one committed change (absent = not
// set in that record).
struct AllowBasicChange {
  std::optional<bool> before;
  std::optional<bool> after;
};

class AuthenticationObserver : public IAuthenticationObserver {
 public:
  explicit AuthenticationObserver(bool initial) : allow_basic_auth_(initial) {}

  bool IsBasicAllowed() const override;

  // Applies one site change: an unchanged field is skipped; a new value is stored; a removed
  // field leaves the flag as it is.
  void OnSiteChange(const AllowBasicChange& change);
  void SetBasicAllowed(bool allowed);

 private:
  mutable std::shared_mutex lock_;
  bool allow_basic_auth_;
};

// The observer with the initial flag: the site record's AllowBasicAuth (false when absent).
std::shared_ptr<AuthenticationObserver> NewAuthenticationObserver(bool initial);

// A fixed flag, for callers and tests that need no site.
class StaticAuthenticationObserver : public IAuthenticationObserver {
 public:
  explicit StaticAuthenticationObserver(bool allowed) : allowed_(allowed) {}
  bool IsBasicAllowed() const override { return allowed_; }

 private:
  bool allowed_;
};

}  // namespace httpnet
