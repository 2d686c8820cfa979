/*
 * Holds one optional message receiver under a mutex that stays locked while it runs, so a receiver
 * must not call Infof or Errorf itself.
 */
#include "deviceaccess/log/log.h"

#include <mutex>

namespace deviceaccess::log {
namespace {
std::mutex mu;
ExternalReceiver receiver;
}  // namespace

void SetExternalReceiver(ExternalReceiver r) {
  std::lock_guard l(mu);
  receiver = std::move(r);
}

void Forward(logger::Level level, const std::string& message) {
  std::lock_guard l(mu);
  if (receiver) receiver(level, message);
}

}  // namespace deviceaccess::log
