#include "pkg/httpnet/observer.h"

#include <mutex>

namespace httpnet {

AuthenticationObserver::~AuthenticationObserver() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

bool AuthenticationObserver::IsBasicAllowed() const {
  std::shared_lock l(lock_);
  return allow_basic_auth_;
}

void AuthenticationObserver::OnSiteChange(const AllowBasicChange& change) {
  if (change.before == change.after) return;
  std::unique_lock l(lock_);
  if (change.after) allow_basic_auth_ = *change.after;
}

void AuthenticationObserver::SetBasicAllowed(bool allowed) {
  std::unique_lock l(lock_);
  allow_basic_auth_ = allowed;
}

void AuthenticationObserver::Follow(SiteChangeSource source) {
  if (task_.joinable() || !source) return;
  task_ = std::jthread([this, source = std::move(source)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto change = source(stop);
      if (!change) return;
      OnSiteChange(*change);
    }
  });
}

std::shared_ptr<AuthenticationObserver> NewAuthenticationObserver(SiteChangeSource source,
                                                                  bool initial) {
  auto o = std::make_shared<AuthenticationObserver>(initial);
  o->Follow(std::move(source));
  return o;
}

}  // namespace httpnet
