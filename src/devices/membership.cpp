// Site membership writes of the repository.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devices/repository.h"

namespace devices {

// Adds the devices in order within one transaction and stops at the first ID that is missing or
// over the limit. What was added before that point is still committed, so the returned list and
// the error can both be filled. With a maximum of 3, device 9 already on the site and IDs 9, 1, 2,
// 3 given, the count goes 1, 1, 2, 3, then 3 is refused and {9, 1, 2} is returned with the error.
std::pair<std::vector<std::string>, std::optional<errors::Error>> Repository::AddDevicesToSite(
    const std::vector<std::string>& ids, std::int64_t maximum) {
  // Held until the return, so two additions cannot both count the same free place.
  std::lock_guard guard(lock_);
  auto count = static_cast<std::int64_t>(DevicesPartOfSite().size());
  std::vector<std::string> added;
  std::optional<errors::Error> err;
  auto tx = es_.MustBegin(true);
  for (const auto& id : ids) {
    types::Device stored;
    auto got = tx.Get(id, &stored);
    // Not-found passes through to the check below, which keeps earlier additions; any other read
    // error undoes the whole call and returns an empty list.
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
    // Runs for devices already on the site too, so adding one again connects it to site policies
    // it lacks. Sharing the transaction makes membership and connections commit together.
    if (policies_) policies_->CopySitePoliciesToDevice(id, tx);
    types::Device change;
    change.DeviceID = id;
    change.IsPartOfSite = true;
    change.DailyNetworkLoss = 0;
    tx.MustPut(change);
    added.push_back(id);
  }
  // Also reached after a break, which is what keeps the earlier additions.
  tx.MustCommit();
  return {added, err};
}

// Unlike adding, a missing ID is skipped and the rest go on; a failed read rolls back every
// removal of the call.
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
  // Gets the full list, including IDs skipped above, in the transaction that clears the
  // membership.
  if (policies_) policies_->RemovePoliciesFromDevices(ids, tx);
  tx.MustCommit();
  return errors::Ok();
}

}  // namespace devices

// Site membership operations of the inventory.
#include "devices/handler.h"

namespace devices {

void Handler::RegisterDevicesForWarranty(const std::vector<std::string>& ids,
                                         const std::string& user) {
  logging::Debugf("registerDevicesForWarranty: userID={} devices={}", text::Quote(user),
                  fmt::join(ids, " "));
  if (deps_.warranty) deps_.warranty->RegisterDevices(ids, user);
}

void Handler::ForceRefresh(const std::vector<std::string>& ids) {
  if (ids.empty() || !deps_.refresher) return;
  deps_.refresher->ForceRefreshDevices(ids);
}

// An error does not mean that nothing changed: devices added before it stay, and are registered
// and refreshed before the error is returned.
errors::Status Handler::AddDevicesToSiteByDeviceIDs(const std::vector<std::string>& ids,
                                                    const std::string& user_id) {
  logging::Debugf("Adding {} devices...", ids.size());
  auto [added, err] = repo_.AddDevicesToSite(ids, settings_.maxNbrOfSiteDevices);
  if (err) logging::Warnf("{}", *err);
  // The devices committed before an error are site devices like any other.
  if (!added.empty()) {
    RegisterDevicesForWarranty(added, user_id);
    // The task may outlive this call, so it holds its own copy of the list.
    RunInBackground([this, added = added](std::stop_token) { ForceRefresh(added); });
  }
  if (err) return tl::unexpected(*err);
  return errors::Ok();
}

// Stores the record as given, so its own IsPartOfSite decides the membership; no site limit is
// checked here.
void Handler::AddImportedDevice(const types::Device& device, const std::string& user_id) {
  auto tx = es_.MustBegin(true);
  tx.MustPut(device);
  if (deps_.policies) deps_.policies->CopySitePoliciesToDevice(device.DeviceID, tx);
  tx.MustCommit();
  RegisterDevicesForWarranty({device.DeviceID}, user_id);
  RunInBackground([this, id = device.DeviceID](std::stop_token) { ForceRefresh({id}); });
}

errors::Status Handler::RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& ids) {
  if (auto s = repo_.RemoveDevicesFromSite(ids); !s) return s;
  RunInBackground([this, ids](std::stop_token) { ForceRefresh(ids); });
  return errors::Ok();
}

// Returns the IDs the filter matched. When none match, the empty list still passes through the
// removal, and ForceRefresh then returns at once.
errors::Result<std::vector<std::string>> Handler::RemoveDevicesFromSiteByFilter(const Filter& f) {
  auto kept = repo_.FilterDevices(repo_.DevicesPartOfSite(), f);
  if (!kept) return tl::unexpected(kept.error());
  std::vector<std::string> ids;
  for (const auto& d : *kept) ids.push_back(d.DeviceID);
  if (auto s = repo_.RemoveDevicesFromSite(ids); !s) return tl::unexpected(s.error());
  RunInBackground([this, ids](std::stop_token) { ForceRefresh(ids); });
  return ids;
}

errors::Result<std::vector<std::string>> Handler::GetDeviceIDByFilter(const Filter& f,
                                                                      bool part_of_site) {
  // Without part_of_site the candidates are only the reachable devices outside the site, not all
  // of them.
  auto list = part_of_site ? repo_.DevicesPartOfSite() : repo_.DevicesNotPartOfSiteReachable();
  auto kept = repo_.FilterDevices(list, f);
  if (!kept) return tl::unexpected(kept.error());
  std::vector<std::string> ids;
  for (const auto& d : *kept) ids.push_back(d.DeviceID);
  return ids;
}

}  // namespace devices
