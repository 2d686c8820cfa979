// The site-wide allow-Basic flag: may a device request answer a Basic challenge?
//
// One AuthenticationObserver is built at start-up with the site record's current value; its
// follow task reads the site's change events and keeps the flag in step. Any thread may call
// IsBasicAllowed (read lock); the flag is written by the follow task or through OnSiteChange /
// SetBasicAllowed (write lock).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>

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

// Blocks until the next change event of the site record and returns its allow-Basic field
// before and after; nullopt when the stream has ended or stop was requested.
using SiteChangeSource = std::function<std::optional<AllowBasicChange>(std::stop_token)>;

class AuthenticationObserver : public IAuthenticationObserver {
 public:
  explicit AuthenticationObserver(bool initial) : allow_basic_auth_(initial) {}
  ~AuthenticationObserver() override;

  bool IsBasicAllowed() const override;

  // Applies one site change: an unchanged field is skipped; a new value is stored; a removed
  // field leaves the flag as it is.
  void OnSiteChange(const AllowBasicChange& change);
  void SetBasicAllowed(bool allowed);

  // Starts the follow task on this source (once).
  void Follow(SiteChangeSource source);

 private:
  mutable std::shared_mutex lock_;
  bool allow_basic_auth_;
  std::jthread task_;
};

// The observer with the initial flag, following the source. The service host passes the
// entity store's stream of Site changes and the record's AllowBasicAuth (false when absent).
std::shared_ptr<AuthenticationObserver> NewAuthenticationObserver(SiteChangeSource source,
                                                                  bool initial);

// A fixed flag, for callers and tests that need no site.
class StaticAuthenticationObserver : public IAuthenticationObserver {
 public:
  explicit StaticAuthenticationObserver(bool allowed) : allowed_(allowed) {}
  bool IsBasicAllowed() const override { return allowed_; }

 private:
  bool allowed_;
};

}  // namespace httpnet
