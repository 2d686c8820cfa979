#include "base/utils/memory.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

#include "base/log/log.h"
#include "base/utils/settings.h"

namespace utils {

void BoundArenas() {
  // A fixed threshold: glibc would otherwise raise it after each large free (up to 32 MiB), and
  // the large buffers of a burst (answers, decoded lists) would stay in the heap afterwards.
  auto mmap = MustEnvVarInt("TARN_SC_MALLOC_MMAP_THRESHOLD", 256 * 1024, 0);
  if (mmap > 0 && mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap)) != 1) {
    logging::Warnf("could not set the malloc mmap threshold to {}", mmap);
  }
  auto n = MustEnvVarInt("TARN_SC_MALLOC_ARENA_MAX", 2, 0);
  if (n == 0) return;
  if (mallopt(M_ARENA_MAX, static_cast<int>(n)) != 1) {
    logging::Warnf("could not limit the malloc arenas to {}", n);
  }
}

bool ReturnFreedMemory() {
  using Clock = std::chrono::steady_clock;
  static const auto interval =
      MustEnvVarTime("TARN_SC_MALLOC_TRIM_INTERVAL", std::chrono::seconds(10));
  static std::atomic<Clock::rep> last{0};
  static std::mutex trimming;
  auto now = Clock::now().time_since_epoch().count();
  auto prev = last.load();
  if (prev != 0 && now - prev < std::chrono::duration_cast<Clock::duration>(interval).count()) {
    return false;
  }
  std::unique_lock lk(trimming, std::try_to_lock);
  if (!lk || !last.compare_exchange_strong(prev, now)) return false;
  malloc_trim(0);
  return true;
}

}  // namespace utils
