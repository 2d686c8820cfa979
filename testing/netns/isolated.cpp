/*
 * Puts a whole test binary into a private network namespace through a GoogleTest environment, and
 * keeps the reason when that fails.
 */
#include "testing/netns/isolated.h"

namespace netns {

void IsolatedEnvironment::SetUp() {
  auto ns = ScopedNetns::Enter();
  if (ns) {
    ns_ = std::move(*ns);
  } else {
    why_ = "no private network namespace: " + ns.error().Message();
  }
}

IsolatedEnvironment* IsolateTestProcess() {
  auto* env = new IsolatedEnvironment();
  ::testing::AddGlobalTestEnvironment(env);  // takes ownership
  return env;
}

}  // namespace netns
