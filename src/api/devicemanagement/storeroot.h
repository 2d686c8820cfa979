// For tests and benchmarks: a resolver root whose device inventory and policy store work on
// the given entity store; every other handle is left for the caller to set. Header-only, so
// that the package itself does not link the device client it builds.
#pragma once

#include <memory>

#include "api/devicemanagement/resolver.h"
#include "devices/handler.h"
#include "pkg/zemra/cgi/cgi.h"

namespace devicemanagement {

inline std::shared_ptr<ResolverRoot> NewStoreRoot(eventsource::Handler& store) {
  devices::Dependencies deps;
  deps.eventSource = &store;
  deps.snapshots = std::make_shared<snapshot::Handler>(
      cgi::New(std::make_shared<httpnet::StaticAuthenticationObserver>(false)));
  auto root = std::make_shared<ResolverRoot>();
  root->devicesHandler = std::make_shared<devices::Handler>(deps, devices::Settings{});
  root->policyHandler = std::make_shared<policy::Handler>(store, policy::Options{});
  return root;
}

}  // namespace devicemanagement
