// The policy store operations of the engine's Handler.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <optional>
#include <unordered_set>

#include "base/log/log.h"
#include "policy/handler.h"

namespace policy {

namespace {

using Connections = std::vector<types::DevicePolicyConnection>;

bool Connected(const types::Policy& p, const std::string& device_id) {
  if (!p.DeviceConnections) return false;
  for (const auto& c : *p.DeviceConnections) {
    if (c.DeviceID == device_id) return true;
  }
  return false;
}

// The devices connected to another policy whose settings overlap p's: each policy is read once
// for a whole list of devices (a check per device would decode every policy again for each).
template <class Overlap>
std::unordered_set<std::string> OverlappingDevices(eventsource::Transaction& tx,
                                                   const types::Policy& p, Overlap overlap) {
  std::unordered_set<std::string> out;
  if (!p.Settings) return out;
  for (const auto& [id, other] : tx.MustValueMap<types::Policy>()) {
    if (id == p.ID || !other.Settings || !other.DeviceConnections) continue;
    if (!overlap(*p.Settings, *other.Settings)) continue;
    for (const auto& c : *other.DeviceConnections) out.insert(c.DeviceID);
  }
  return out;
}

// Rolls back what was not committed, on every way out.
struct Closer {
  // Declare it after the transaction it refers to, so that it is destroyed first, while tx still
  // exists. Set done just before Commit: a commit, failed or not, is then not followed by a
  // rollback.
  eventsource::Transaction& tx;
  bool done = false;
  ~Closer() {
    if (!done) tx.MustRollback();
  }
};

std::optional<errors::Error> HiddenRefusal(const types::Policy& p, std::string_view what) {
  // An unset Hidden counts as not hidden; nullopt means the operation may go on. The what argument
  // completes the sentence, as in "cannot be removed".
  if (!p.Hidden.value_or(false)) return std::nullopt;
  return errors::Error::Of(
      ErrHiddenPolicy,
      fmt::format("policy with ID \"{}\" is a system policy and cannot be {}", p.ID, what));
}

// The stored policy for an operation users reach: not_found (with the ID filled in) when
// there is none, the hidden refusal when it is a system policy.
errors::Result<types::Policy> ReadForUser(eventsource::Transaction& tx, const std::string& id,
                                          std::string_view not_found, std::string_view what) {
  types::Policy p;
  if (!tx.Get(id, &p)) return errors::Fail(fmt::format(fmt::runtime(not_found), id));
  if (auto e = HiddenRefusal(p, what)) return errors::Fail(*e);
  return p;
}

// The connections whose device is not among the IDs, in order.
Connections Without(const Connections& list, const std::vector<std::string>& device_ids) {
  Connections kept;
  for (const auto& c : list) {
    if (std::find(device_ids.begin(), device_ids.end(), c.DeviceID) == device_ids.end()) {
      kept.push_back(c);
    }
  }
  return kept;
}

}  // namespace

// Writes the new policy into the caller's transaction, which the caller must commit. The ID must
// come in empty: a filled one ends in Panicf, so a create cannot overwrite an existing policy.
std::string Handler::CreateTx(eventsource::Transaction& tx, types::Policy p) {
  if (!p.ID.empty()) logging::Panicf("You should not specify a policy ID");
  try {
    p.ID = boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception& e) {
    logging::Panicf("failed to draw a policy ID: {}", e.what());
  }
  // Connections passed in by the caller are dropped, so a new policy starts with a set but empty
  // list. AddDeviceConnections and SetDeviceConnections add devices later, after checking for
  // overlaps.
  p.DeviceConnections = Connections{};
  tx.MustPut(p);
  return p.ID;
}

std::string Handler::Create(types::Policy p) {
  auto tx = store_.MustBegin(true);
  auto id = CreateTx(tx, std::move(p));
  tx.MustCommit();
  return id;
}

std::optional<types::Policy> Handler::GetTx(eventsource::Transaction& tx, const std::string& id) {
  types::Policy p;
  if (!tx.Get(id, &p)) return std::nullopt;
  return p;
}

std::optional<types::Policy> Handler::Get(const std::string& id) {
  auto tx = store_.MustBegin(false);
  auto p = GetTx(tx, id);
  tx.MustRollback();
  return p;
}

// Compares p's settings, as passed in, with those of the other policies in tx that have the device
// connected. Because p need not equal the stored record, UpdateImpl can ask about settings not
// written yet; writes made earlier in tx do count, which SetDeviceConnections depends on.
bool Handler::HasDevicePolicyOverlap(eventsource::Transaction& tx, const types::Policy& p,
                                     const std::string& device_id) {
  if (!p.Settings) return false;
  for (const auto& [id, other] : tx.MustValueMap<types::Policy>()) {
    if (id == p.ID || !Connected(other, device_id) || !other.Settings) continue;
    if (queue_.SettingsHasOverlap(*p.Settings, *other.Settings)) return true;
  }
  return false;
}

// Only other policies that carry a SiteConnection take part, and p itself is skipped by its ID, so
// applying a policy to the site a second time succeeds.
bool Handler::HasOverlapWithExistingSitePolicy(eventsource::Transaction& tx,
                                               const types::Policy& p) {
  if (!p.Settings) return false;
  for (const auto& [id, other] : tx.MustValueMap<types::Policy>()) {
    if (id == p.ID || !other.SiteConnection || !other.Settings) continue;
    if (queue_.SettingsHasOverlap(*p.Settings, *other.Settings)) return true;
  }
  return false;
}

namespace {

// Checks everything first and writes with a single put at the end, so a refused update leaves tx
// unchanged. The put merges: fields unset in p keep their stored value, which is why an update
// with only Notes needs no overlap check and leaves the connection statuses alone. The two overlap
// tests come in as callbacks because this free function has no Handler.
errors::Status UpdateImpl(
    eventsource::Transaction& tx, types::Policy p, bool refuse_hidden,
    const std::function<bool(const types::Policy&, const std::string&)>& device_overlap,
    const std::function<bool(const types::Policy&)>& site_overlap) {
  types::Policy stored;
  if (!tx.Get(p.ID, &stored)) {
    return errors::Failf("policy with ID \"{}\" cannot be updated. It does not exist", p.ID);
  }
  if (refuse_hidden) {
    if (auto e = HiddenRefusal(stored, "changed")) return errors::Fail(*e);
  }
  if (p.Settings) {
    // An empty password means "keep the present one": with "secret" stored and "" sent, "secret"
    // is written back. Without stored settings the field becomes unset rather than empty.
    if (p.Settings->RootPassword && p.Settings->RootPassword->empty()) {
      p.Settings->RootPassword = stored.Settings ? stored.Settings->RootPassword : std::nullopt;
    }
    // The new settings are held to the same rules as a new connection.
    types::Policy probe = stored;
    // The probe pairs the stored ID and connections with the new settings. The ID makes the
    // overlap tests skip the policy's own record, which still holds the old settings.
    probe.Settings = p.Settings;
    for (const auto& c : stored.DeviceConnections.value_or(Connections{})) {
      if (device_overlap(probe, c.DeviceID)) {
        return errors::Failf("cannot update policy {} for device {}. Settings overlap", p.ID,
                             c.DeviceID);
      }
    }
    if (stored.SiteConnection && site_overlap(probe)) {
      return errors::Failf("cannot update site policy {}. It overlaps with existing policies",
                           p.ID);
    }
    if (stored.DeviceConnections && !stored.DeviceConnections->empty()) {
      Connections fresh;
      // Changed settings have to be applied again, so each connected device gets a new pending
      // connection in place of its old status. This also replaces a connection list passed in with
      // p.
      for (const auto& c : *stored.DeviceConnections) {
        fresh.push_back(types::NewDevicePolicyConnection(c.DeviceID));
      }
      p.DeviceConnections = std::move(fresh);
    }
  }
  tx.MustPut(p);
  return errors::Ok();
}

}  // namespace

// Leaves commit and rollback to the caller, whatever the result.
errors::Status Handler::UpdateTx(eventsource::Transaction& tx, const types::Policy& p) {
  return UpdateImpl(
      tx, p, false,
      [&](const types::Policy& q, const std::string& d) {
        return HasDevicePolicyOverlap(tx, q, d);
      },
      [&](const types::Policy& q) { return HasOverlapWithExistingSitePolicy(tx, q); });
}

errors::Status Handler::Update(const types::Policy& p) {
  auto tx = store_.MustBegin(true);
  Closer close{tx};
  auto s = UpdateImpl(
      tx, p, false,
      [&](const types::Policy& q, const std::string& d) {
        return HasDevicePolicyOverlap(tx, q, d);
      },
      [&](const types::Policy& q) { return HasOverlapWithExistingSitePolicy(tx, q); });
  if (!s) return s;
  close.done = true;
  return tx.Commit();
}

errors::Status Handler::Remove(const std::string& id) {
  auto tx = store_.MustBegin(true);
  Closer close{tx};
  auto stored =
      ReadForUser(tx, id, "policy with ID \"{}\" cannot be removed. It does not exist", "removed");
  if (!stored) return errors::Fail(stored.error());
  types::Policy key;
  key.ID = id;
  tx.MustRemove(key);
  close.done = true;
  return tx.Commit();
}

errors::Result<types::Policy> Handler::MarkAsSiteApplied(const std::string& id) {
  auto tx = store_.MustBegin(true);
  Closer close{tx};
  auto stored = ReadForUser(
      tx, id, "could not apply site policy. Policy with ID \"{}\" does not exist", "changed");
  if (!stored) return errors::Fail(stored.error());
  // Runs before the put and on the settings as stored. With an Audio policy on the site, one for
  // Audio and SSH is refused, while one for Ftp passes.
  if (HasOverlapWithExistingSitePolicy(tx, *stored)) {
    return errors::Fail("cannot apply site policy. It overlaps with existing policies");
  }
  // A put merges, so a record with just the ID and SiteConnection leaves name, settings and
  // connections as they are. The merged record is then read back within the transaction for the
  // caller.
  types::Policy partial;
  partial.ID = id;
  partial.SiteConnection = types::SitePolicyConnection{};
  tx.MustPut(partial);
  types::Policy out;
  tx.MustGet(id, &out);
  close.done = true;
  if (auto s = tx.Commit(); !s) return errors::Fail(s.error());
  return out;
}

errors::Status Handler::RemoveSiteApplied(const std::string& id) {
  auto tx = store_.MustBegin(true);
  Closer close{tx};
  auto read = ReadForUser(
      tx, id, "could not remove site policy. Policy with ID \"{}\" does not exist", "changed");
  if (!read) return errors::Fail(read.error());
  auto stored = std::move(*read);
  // A merging put cannot clear a field, so the whole record is replaced. On an optimistic lock
  // error the policy is read again and the field cleared on the fresh copy; any other error
  // returns and Closer rolls back. The retry depends on the exact error text.
  while (true) {
    stored.SiteConnection.reset();
    auto s = tx.ReplaceOptimistic(stored);
    if (s) break;
    if (s.error().Message() != "optimistic lock error") return s;
    tx.MustGet(id, &stored);
  }
  close.done = true;
  return tx.Commit();
}

// Goes through the devices in order and writes only after the loop has ended without an error, so
// a refusal adds none of them. It returns the policy's whole connection list, older entries
// included, and leaves the commit to the caller.
errors::Result<Connections> Handler::AddDeviceConnections(
    eventsource::Transaction& tx, const std::string& policy_id,
    const std::vector<std::string>& device_ids, bool ignore_is_supported) {
  types::Policy p;
  if (!tx.Get(policy_id, &p)) {
    return errors::Failf("cannot add policy {}. It does not exist", policy_id);
  }
  Connections added;
  // Starts with the devices already connected and grows with the loop, so a repeated ID is handled
  // once: {A, A} yields one connection.
  std::unordered_set<std::string> seen;
  if (p.DeviceConnections) {
    for (const auto& c : *p.DeviceConnections) seen.insert(c.DeviceID);
  }
  std::optional<std::unordered_set<std::string>> overlapping;  // read at the first need
  for (const auto& dev : device_ids) {
    if (!seen.insert(dev).second) continue;
    types::Device d;
    if (!tx.Get(dev, &d)) {
      return errors::Failf(
          "cannot add policy connection for policy {} for device {}. Device does not exist",
          policy_id, dev);
    }
    // Comes before the site test: an unsupported device outside the site is skipped without an
    // error, unless ignore_is_supported is set, when the site test refuses it.
    if (!ignore_is_supported && !d.IsSupported.value_or(false)) {
      logging::Debugf(
          "Will not add device {} to policy {} because both its IsSupported and "
          "ignoreIsSupported are false",
          dev, policy_id);
      continue;
    }
    if (!d.IsPartOfSite.value_or(false)) {
      return errors::Failf(
          "cannot add policy connection for policy {} for device {}. Device not part of site",
          policy_id, dev);
    }
    // Computed once and reused for the remaining devices, which works because the loop writes
    // nothing to tx. A call whose devices are all connected already never gets here and reads no
    // other policy.
    if (!overlapping) {
      overlapping = OverlappingDevices(
          tx, p, [this](const auto& a, const auto& b) { return queue_.SettingsHasOverlap(a, b); });
    }
    if (overlapping->contains(dev)) {
      return errors::Failf(
          "cannot add policy connection for policy {} for device {}. Settings overlap", policy_id,
          dev);
    }
    added.push_back(types::NewDevicePolicyConnection(dev));
  }
  auto list = p.DeviceConnections.value_or(Connections{});
  list.insert(list.end(), added.begin(), added.end());
  p.DeviceConnections = list;
  tx.MustPut(p);
  return list;
}

errors::Status Handler::RemoveDeviceConnection(const std::string& policy_id,
                                               const std::vector<std::string>& device_ids) {
  auto tx = store_.MustBegin(true);
  Closer close{tx};
  types::Policy p;
  if (!tx.Get(policy_id, &p)) {
    return errors::Failf("cannot remove DevicePolicyConnection from policy {}. It does not exist",
                         policy_id);
  }
  // The list is set even when it ends up empty: an unset one would leave the stored connections in
  // place on a merging put.
  p.DeviceConnections = Without(p.DeviceConnections.value_or(Connections{}), device_ids);
  tx.MustPut(p);
  close.done = true;
  return tx.Commit();
}

// Moves devices between policies in one transaction: a failure on any policy or device rolls back
// the removals too. The leave list goes first and its puts are visible to the overlap test, so a
// device can leave one SSH policy and join another in the same call.
errors::Status Handler::SetDeviceConnections(const std::vector<std::string>& leave,
                                             const std::vector<std::string>& join,
                                             const std::vector<std::string>& device_ids) {
  auto tx = store_.MustBegin(true);
  Closer close{tx};
  auto read = [&](const std::string& id) {
    return ReadForUser(tx, id, "non-existing policy: {}", "changed");
  };
  for (const auto& id : leave) {
    auto p = read(id);
    if (!p) return errors::Fail(p.error());
    p->DeviceConnections = Without(p->DeviceConnections.value_or(Connections{}), device_ids);
    tx.MustPut(*p);
  }
  for (const auto& id : join) {
    auto p = read(id);
    if (!p) return errors::Fail(p.error());
    auto list = p->DeviceConnections.value_or(Connections{});
    for (const auto& dev : device_ids) {
      if (Connected(*p, dev)) continue;
      types::Device d;
      if (!tx.Get(dev, &d)) {
        return errors::Failf(
            "cannot add policy connection for policy {} for device {}. Device does not exist", id,
            dev);
      }
      if (!d.IsSupported.value_or(false) || !d.IsPartOfSite.value_or(false)) continue;
      if (HasDevicePolicyOverlap(tx, *p, dev)) {
        return errors::Failf(
            "cannot add policy connection for policy {} for device {}. Settings overlap", id, dev);
      }
      list.push_back(types::NewDevicePolicyConnection(dev));
      // Keeps Connected up to date for the next round, so an ID listed twice joins once.
      p->DeviceConnections = list;
    }
    p->DeviceConnections = std::move(list);
    tx.MustPut(*p);
  }
  close.done = true;
  return tx.Commit();
}

// Takes only the ID from given and works on the stored record. For the listed devices, connections
// being applied are left alone, while any other status, Applied included, becomes canceled; the
// outcome is only logged.
void Handler::CancelPolicies(const types::Policy& given,
                             const std::vector<std::string>& device_ids) {
  auto tx = store_.MustBegin(true);
  Closer close{tx};
  // The stored connections, not the caller's copy: statuses written since its read stay.
  types::Policy p;
  if (!tx.Get(given.ID, &p)) {
    logging::Infof("Cancelled {} jobs", 0);
    return;
  }
  int count = 0;
  auto list = p.DeviceConnections.value_or(Connections{});
  for (const auto& dev : device_ids) {
    for (auto& c : list) {
      if (c.DeviceID != dev || c.Status == types::PolicyStatus::kApplying) continue;
      c.SetStatusCanceled();
      ++count;
      types::Device d;
      if (!tx.Get(dev, &d)) continue;
      types::Device partial;
      partial.DeviceID = dev;
      // Starts from the stored deploy data so that its other fields survive the change of state.
      partial.FirmwareDeploy = d.FirmwareDeploy.value_or(types::FirmwareDeploy{});
      partial.FirmwareDeploy->State = types::FirmwareDeployState::kCanceled;
      partial.FirmwareDeploy->StateChanged = clock_->UtcNow();
      if (auto s = tx.Put(partial); !s) {
        logging::Warnf("Failed to put updated device on policy cancel: {}", s.error());
      }
    }
  }
  if (count > 0) {
    types::Policy partial;
    partial.ID = p.ID;
    partial.DeviceConnections = std::move(list);
    tx.MustPut(partial);
    close.done = true;
    if (auto s = tx.Commit(); !s)
      logging::Warnf("failed to commit cancelled policies: {}", s.error());
  }
  logging::Infof("Cancelled {} jobs", count);
}

std::vector<std::pair<types::Policy, types::DevicePolicyConnection>> Handler::GetPoliciesForDevice(
    const std::string& device_id, bool include_hidden) {
  std::vector<std::pair<types::Policy, types::DevicePolicyConnection>> out;
  auto tx = store_.MustBegin(false);
  for (const auto& [_, p] : tx.MustValueMap<types::Policy>()) {
    if (p.Hidden.value_or(false) && !include_hidden) continue;
    for (const auto& c : p.DeviceConnections.value_or(Connections{})) {
      if (c.DeviceID == device_id) out.emplace_back(p, c);
    }
  }
  tx.MustRollback();
  return out;
}

std::shared_ptr<const std::vector<types::Policy>> Handler::SharedAllPolicies() {
  auto tx = store_.MustBegin(false);
  auto all = allPolicies_.Get(
      tx, [](eventsource::Transaction& t) -> errors::Result<std::vector<types::Policy>> {
        std::vector<types::Policy> out;
        for (auto& [key, p] : t.MustValueMap<types::Policy>()) out.push_back(std::move(p));
        return out;
      });
  tx.MustRollback();
  return *all;  // the read ends the process on a failure
}

std::vector<types::Policy> Handler::All(const std::optional<std::string>& id,
                                        const std::vector<std::string>& tags) {
  std::vector<types::Policy> out;
  // Held for the loop: a range-for over *SharedAllPolicies() would keep no reference, and a
  // commit meanwhile lets the cache free the list under it.
  const auto all = SharedAllPolicies();
  for (const auto& p : *all) {
    if (id && p.ID != *id) continue;
    if (!tags.empty() && !p.HasAllTags(tags)) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<types::Policy> Handler::AllSiteApplied() {
  std::vector<types::Policy> out;
  for (auto& p : AllPolicies()) {
    if (p.SiteConnection) out.push_back(std::move(p));
  }
  return out;
}

// One visible policy with a root password is enough for false. Only the presence of the field
// counts, not its text; hidden policies are ignored.
bool Handler::KVXCompatible() {
  for (const auto& p : AllPolicies()) {
    if (!p.Hidden.value_or(false) && p.Settings && p.Settings->RootPassword) return false;
  }
  return true;
}

void Handler::CopySitePoliciesToDevice(const std::string& device_id, eventsource::Transaction& tx) {
  for (auto& [_, p] : tx.MustValueMap<types::Policy>()) {
    // Skipping policies that already have the device lets a second call for it change nothing and
    // keeps the status already recorded.
    if (!p.SiteConnection || Connected(p, device_id)) continue;
    auto list = p.DeviceConnections.value_or(Connections{});
    list.push_back(types::NewDevicePolicyConnection(device_id));
    p.DeviceConnections = std::move(list);
    tx.MustPut(p);
  }
}

void Handler::RemovePoliciesFromDevices(const std::vector<std::string>& device_ids,
                                        eventsource::Transaction& tx) {
  for (auto& [_, p] : tx.MustValueMap<types::Policy>()) {
    if (!p.DeviceConnections) continue;
    auto kept = Without(*p.DeviceConnections, device_ids);
    // An equal size means none of the devices was connected, so the policy is not written. For
    // example, three connections of which one matches leave two, and only then is the list stored.
    if (kept.size() == p.DeviceConnections->size()) continue;
    p.DeviceConnections = std::move(kept);
    tx.MustPut(p);
  }
}

}  // namespace policy
