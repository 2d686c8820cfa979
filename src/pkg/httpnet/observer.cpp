/*
 * Guards one flag with a reader-writer lock, so readers don't block each other while site changes
 * and direct sets write it alone.
 */
#include "pkg/httpnet/observer.h"

#include <mutex>

namespace httpnet {

bool AuthenticationObserver::IsBasicAllowed() const {
  std::shared_lock l(lock_);
  return allow_basic_auth_;
}

void AuthenticationObserver::OnSiteChange(const AllowBasicChange& change) {
  // Absent and false count as different here, so absent to false stores false.
  if (change.before == change.after) return;
  std::unique_lock l(lock_);
  if (change.after) allow_basic_auth_ = *change.after;
}

void AuthenticationObserver::SetBasicAllowed(bool allowed) {
  std::unique_lock l(lock_);
  allow_basic_auth_ = allowed;
}

std::shared_ptr<AuthenticationObserver> NewAuthenticationObserver(bool initial) {
  return std::make_shared<AuthenticationObserver>(initial);
}

}  // namespace httpnet
