#include "devicesoftwaredeployer/context/context.h"

#include <cstdio>
#include <cstdlib>

#include "base/utils/utils.h"
#include "devicesoftwaredeployer/context/lockorder.h"

namespace devicesoftwaredeployer {

bool Context::sleep(std::chrono::nanoseconds d) const {
  if (settings.pause) return settings.pause(stop, d);
  return utils::Sleep(stop, d);
}

namespace lockorder {
namespace {
thread_local std::uint32_t held = 0;  // bit r: rank r is held
}  // namespace

void Acquired(LockRank rank) {
  const auto r = static_cast<std::uint32_t>(rank);
  if ((held >> r) != 0) {
    // Before the lock is taken: a wrong order would deadlock, not only slow down.
    std::fprintf(stderr, "deployer lock order violated: rank %u taken while holding mask %#x\n", r,
                 held);
    std::abort();
  }
  held |= 1u << r;
}

void Released(LockRank rank) { held &= ~(1u << static_cast<std::uint32_t>(rank)); }

}  // namespace lockorder
}  // namespace devicesoftwaredeployer
