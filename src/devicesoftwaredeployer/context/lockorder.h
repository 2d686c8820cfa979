// The deployer's locks and the one order in which a thread may hold them. A thread never takes
// a lock whose rank is not above every rank it already holds; a violation ends the process
// at once (checked in every build: a thread-local mask per lock and unlock). All of them are
// taken before a store write transaction begins, never inside one.
#pragma once

#include <cstdint>
#include <mutex>

namespace devicesoftwaredeployer {

enum class LockRank : std::uint8_t {
  kApplicationDeploy = 1,  // applications: one deployment run at a time
  kFirmwarePolicies = 2,   // firmware policies: the offered-policy map
  kFirmwareCheck = 3,      // desired versions: the shared hourly firmware check
  kFirmwareParallel = 4,   // firmware deployment: the parallel-deployment cap
  kTracker = 5,            // desired versions' per-device trackers (leaves)
};

namespace lockorder {
// Records rank as held by this thread; aborts when a rank at or above it is held already.
void Acquired(LockRank rank);
void Released(LockRank rank);
}  // namespace lockorder

// A std::mutex with its rank; meets Lockable, so std::lock_guard and std::unique_lock work.
template <LockRank R>
class RankedMutex {
 public:
  void lock() {
    lockorder::Acquired(R);
    m_.lock();
  }
  bool try_lock() {
    lockorder::Acquired(R);
    if (m_.try_lock()) return true;
    lockorder::Released(R);
    return false;
  }
  void unlock() {
    m_.unlock();
    lockorder::Released(R);
  }

 private:
  std::mutex m_;
};

}  // namespace devicesoftwaredeployer
