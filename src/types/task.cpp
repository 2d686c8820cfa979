/*
 * Gives task kinds, statuses and sources their fixed upper-case names, prints a worker's outcome
 * and checks a type-erased payload. The name functions are plain switches whose return after the
 * switch catches every value without a case. Payload validation is passed on to the record that
 * the Payloader holds.
 */
#include "types/task.h"

#include <ostream>

namespace types {

std::string String(TaskType t) {
  switch (t) {
    case TaskType::kTestType:
      return "TEST_TYPE";
    case TaskType::kUpgradeFirmware:
      return "UPGRADE_FIRMWARE";
    case TaskType::kClearUpdateWindow:
      return "CLEAR_UPDATE_WINDOW";
    case TaskType::kSetUpdateWindow:
      return "SET_UPDATE_WINDOW";
    case TaskType::kAddDeviceToSite:
      return "ADD_DEVICE_TO_SITE";
    case TaskType::kDiscoverAndAddDevice:
      return "DISCOVER_AND_ADD_DEVICE";
    case TaskType::kConfigureDevice:
      return "CONFIGURE_DEVICE";
    case TaskType::kRestartApp:
      return "RESTART_APP";
    case TaskType::kAddDeviceToSiteV2:
      return "ADD_DEVICE_TO_SITE_V2";
    case TaskType::kUpdateDeviceSoftware:
      return "UPDATE_DEVICE_SOFTWARE";
    case TaskType::kSetMaintenanceWindow:
      return "SET_MAINTENANCE_WINDOW";
    case TaskType::kRemoveDeviceFromSite:
      return "REMOVE_DEVICE_FROM_SITE";
    // Shares the fallback with numbers outside the enumeration: a cast 0 or 14 also gives
    // "UNKNOWN".
    case TaskType::kUnknown:
      break;
  }
  return "UNKNOWN";
}

std::string String(TaskStatus s) {
  switch (s) {
    case TaskStatus::kDispatched:
      return "DISPATCHED";
    case TaskStatus::kDone:
      return "DONE";
    case TaskStatus::kFailed:
      return "FAILED";
    case TaskStatus::kCanceled:
      return "CANCELED";
    case TaskStatus::kUnsupported:
      break;
  }
  return "UNSUPPORTED";
}

std::string String(TaskSource s) {
  switch (s) {
    case TaskSource::kCloud:
      return "CLOUD";
    case TaskSource::kLocal:
      return "LOCAL";
  }
  // Reached only by a number other than 1 or 2 cast to TaskSource.
  return "N/A";
}

void PrintTo(const TaskOutcome& o, std::ostream* os) {
  // EndStatus() dereferences an optional that is empty after an interruption, so this test must
  // come first.
  if (o.IsInterrupted()) {
    *os << "interrupted";
  } else {
    *os << "end status " << static_cast<int>(o.EndStatus());
  }
}

errors::Status Payloader::Validate() const {
  // A default-made Payloader holds a null pointer, which must not be dereferenced below.
  if (!impl_) return errors::Fail("task has no payload");
  return impl_->Check();
}

}  // namespace types
