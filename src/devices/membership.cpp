// Site membership writes of the repository.
#include <fmt/format.h>

#include "devices/repository.h"
#include "pkg/log/log.h"

namespace devices {

std::pair<std::vector<std::string>, std::optional<errors::Error>> Repository::AddDevicesToSite(
    const std::vector<std::string>& ids, std::int64_t maximum) {
  std::lock_guard guard(lock_);
  auto count = static_cast<std::int64_t>(DevicesPartOfSite().size());
  std::vector<std::string> added;
  std::optional<errors::Error> err;
  auto tx = es_.MustBegin(true);
  for (const auto& id : ids) {
    types::Device stored;
    auto got = tx.Get(id, &stored);
    if (!got && !errors::Is(got.error(), eventsource::ErrNotFound)) {
      tx.MustRollback();
      return {{}, got.error()};
    }
    if (!got) {
      logging::Warnf("Device does not exists {}", id);
      err = errors::Error(fmt::format("device {} cannot be added, does not exist", id));
      break;
    }
    // A site device (also one added earlier in this call) already holds its place.
    if (!stored.PartOfSite()) {
      if (count >= maximum) {
        err = errors::Error(fmt::format("reached max number {} of added devices", maximum));
        break;
      }
      ++count;
      logging::Infof("Adding device {} #{} of max {}", id, count, maximum);
    } else {
      logging::Infof("Adding device {} again, already part of the site", id);
    }
    policies_->CopySitePoliciesToDevice(id, tx);
    types::Device change;
    change.DeviceID = id;
    change.IsPartOfSite = true;
    change.DailyNetworkLoss = 0;
    tx.MustPut(change);
    added.push_back(id);
  }
  tx.MustCommit();
  return {added, err};
}

errors::Status Repository::RemoveDevicesFromSite(const std::vector<std::string>& ids) {
  auto tx = es_.MustBegin(true);
  for (const auto& id : ids) {
    logging::Infof("Removing device {}", id);
    auto exists = tx.Exists<types::Device>(id);
    if (!exists) {
      tx.MustRollback();
      return errors::Failf("issue removing device {} from the site: {}", id,
                           exists.error().Message());
    }
    if (!*exists) {
      logging::Infof("Cannot remove device {}, does not exist", id);
      continue;
    }
    types::Device change;
    change.DeviceID = id;
    change.IsPartOfSite = false;
    change.DailyNetworkLoss = 0;
    tx.MustPut(change);
  }
  policies_->RemovePoliciesFromDevices(ids, tx);
  tx.MustCommit();
  return errors::Ok();
}

}  // namespace devices
