// Reads of site devices together with their device models.
#include "devicesoftwaredeployer/context/queries.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"

namespace devicesoftwaredeployer {
namespace {

constexpr std::size_t kIDsPerQuery = 500;  // bound values per statement

using Connections = std::vector<types::DevicePolicyConnection>;
using deviceinfoprovider::DeviceWithPolicies;

bool NonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

bool ConnectedTo(const types::Policy& p, const std::string& id) {
  for (const auto& c : p.DeviceConnections.value_or(Connections{})) {
    if (c.DeviceID == id) return true;
  }
  return false;
}

bool HasHardwareID(const types::Device& d) { return d.HardwareID && !d.HardwareID->empty(); }

// Copies the device part and adds the model found under its hardware ID. Model stays unset when
// the device has no hardware ID or no model is stored, unlike getDeviceWithModelTx, which puts an
// empty model there in the second case.
types::DeviceWithModel WithModel(const types::Device& d,
                                 const std::map<std::string, types::DeviceModel>& models) {
  types::DeviceWithModel out;
  static_cast<types::Device&>(out) = d;
  if (HasHardwareID(d)) {
    if (auto m = models.find(*d.HardwareID); m != models.end()) out.Model = m->second;
  }
  return out;
}

}  // namespace

std::vector<types::Device> allSiteDevices(const Context& ctx) {
  auto tx = ctx.es.MustBegin(false);
  auto rows = tx.MustValueMapWhere<types::Device>(-1, -1, "", "", "IsPartOfSite");
  tx.MustRollback();
  std::vector<types::Device> out;
  for (const auto& key : rows.Order()) out.push_back(rows.Map().at(key));
  return out;
}

std::vector<types::DeviceWithModel> allSiteDevicesWithModels(const Context& ctx) {
  auto tx = ctx.es.MustBegin(false);
  auto rows = tx.MustValueMapWhere<types::Device>(-1, -1, "", "", "IsPartOfSite");
  auto models = tx.MustValueMap<types::DeviceModel>();
  tx.MustRollback();
  std::vector<types::DeviceWithModel> out;
  out.reserve(rows.Len());
  for (const auto& key : rows.Order()) out.push_back(WithModel(rows.Map().at(key), models));
  return out;
}

std::optional<types::DeviceWithModel> getDeviceWithModel(const Context& ctx,
                                                         const std::string& id) {
  auto tx = ctx.es.MustBegin(false);
  auto out = getDeviceWithModelTx(tx, id);
  tx.MustRollback();
  return out;
}

// Get fills the Device base of out in place. A device outside the site is still returned, but
// without a model.
std::optional<types::DeviceWithModel> getDeviceWithModelTx(eventsource::Transaction& tx,
                                                           const std::string& id) {
  types::DeviceWithModel out;
  if (auto got = tx.Get(id, static_cast<types::Device*>(&out)); !got) {
    logging::Warnf("[{}] Failed to get device from database: {}", id, got.error());
    return std::nullopt;
  }
  if (out.PartOfSite() && HasHardwareID(out)) {
    types::DeviceModel m;
    // A failed read, whatever its error, gives an empty model, so Model is set for each site
    // device that has a hardware ID.
    if (!tx.Get(*out.HardwareID, &m)) m = types::DeviceModel{};  // callers see no lists
    out.Model = std::move(m);
  }
  return out;
}

// The devices share one hardware ID, so a single model read serves them all. When the model is not
// stored the devices still come back, with Model unset; another read error gives an empty list.
std::vector<types::DeviceWithModel> getDeviceWithModelsByHardwareID(const Context& ctx,
                                                                    const std::string& hwid) {
  auto tx = ctx.es.MustBegin(false);
  auto rows = tx.MustValueMapWhere<types::Device>(-1, -1, "", "", "IsPartOfSite AND HardwareID = ?",
                                                  {sql::Value(hwid)});
  std::vector<types::DeviceWithModel> out;
  if (rows.Len() == 0) {
    tx.MustRollback();
    return out;
  }
  types::DeviceModel model;
  auto got = tx.Get(hwid, &model);
  tx.MustRollback();
  if (!got && !got.error().Is(eventsource::ErrNotFound)) {
    logging::Warnf("Failed to get device model {}: {}", text::Quote(hwid), got.error());
    return out;
  }
  for (const auto& key : rows.Order()) {
    types::DeviceWithModel d;
    static_cast<types::Device&>(d) = rows.Map().at(key);
    if (got) d.Model = model;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<types::DeviceWithModel> devicesWithModels(const Context& ctx,
                                                      const std::vector<std::string>& ids) {
  auto tx = ctx.es.Begin(false);
  if (!tx) {
    logging::Errorf("Failed to start transaction: {}", tx.error());
    return {};
  }
  auto out = devicesWithModelsTx(*tx, ids);
  tx->MustRollback();
  return out;
}

// Keeps only site devices with a hardware ID, so the result may be shorter than ids. It follows
// the row order of each statement, not the order of ids.
std::vector<types::DeviceWithModel> devicesWithModelsTx(eventsource::Transaction& tx,
                                                        const std::vector<std::string>& ids) {
  std::vector<types::DeviceWithModel> out;
  if (ids.empty()) return out;
  auto models = tx.MustValueMap<types::DeviceModel>();
  // 1200 IDs run as three statements with 500, 500 and 200 bound values.
  for (std::size_t at = 0; at < ids.size(); at += kIDsPerQuery) {
    const std::size_t end = std::min(ids.size(), at + kIDsPerQuery);
    std::string cond = "IsPartOfSite AND id IN (";
    eventsource::Args args;
    for (std::size_t i = at; i < end; ++i) {
      // One mark for each value, so the IDs are bound and never become part of the SQL text.
      cond += i == at ? "?" : ",?";
      args.emplace_back(ids[i]);
    }
    cond += ")";
    auto rows = tx.MustValueMapWhere<types::Device>(-1, -1, "", "", cond, args);
    for (const auto& key : rows.Order()) {
      const auto& d = rows.Map().at(key);
      if (HasHardwareID(d)) out.push_back(WithModel(d, models));
    }
  }
  return out;
}

// Goes through the stored policies once and looks up each connection in the index. A device
// connected to two firmware policies comes out twice, once with each policy; a device in none is
// left out.
errors::Result<std::vector<DeviceWithModelAndFirmwarePolicy>> getDeviceWithModelFirmwarePoliciesTx(
    eventsource::Transaction& tx, const std::vector<types::DeviceWithModel>& devices) {
  // Points into devices, which must stay unchanged during the call; of two entries with the same
  // ID the later one counts.
  std::map<std::string, const types::DeviceWithModel*> index;
  for (const auto& d : devices) index[d.DeviceID] = &d;
  auto it = tx.Iterate<types::Policy>();
  if (!it) return errors::Wrap(it.error(), "failed to get iterator");
  std::vector<DeviceWithModelAndFirmwarePolicy> out;
  auto close = [&] {
    if (auto st = it->Close(); !st) logging::Warnf("Failed to close iterator: {}", st.error());
  };
  while (it->Next()) {
    auto p = it->Value();
    if (!p) {
      close();
      return errors::Wrap(p.error(), "unable to get iterator value");
    }
    if (!p->Settings || !p->Settings->FirmwareDeploy) continue;
    for (const auto& c :
         p->DeviceConnections.value_or(std::vector<types::DevicePolicyConnection>{})) {
      if (auto d = index.find(c.DeviceID); d != index.end()) out.push_back({*d->second, *p});
    }
  }
  // Next() can also end the loop on an error, and a list cut short must not pass for a full one.
  if (auto st = it->Err(); !st) {
    close();
    return errors::Failf("failed to iterate over devices: {}", st.error().Message());
  }
  close();
  return out;
}

// Polls the store until the model has its firmware lists. The wait can overrun by about one pause:
// with 3 s allowed and a 2 s interval it reads at 0 s and 2 s and gives up at 4 s. A longest_wait
// of zero gives up without reading.
std::optional<types::DeviceModel> ensureDeviceModelFirmwareIsSet(
    const Context& ctx, const std::string& hwid, std::chrono::nanoseconds longest_wait) {
  const auto deadline = std::chrono::steady_clock::now() + longest_wait;
  for (;;) {
    if (ctx.stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    // Each round has its own transaction, closed before the sleep, so none is held open while
    // waiting for another thread to store the model.
    auto tx = ctx.es.MustBegin(false);
    types::DeviceModel m;
    auto got = tx.Get(hwid, &m);
    tx.MustRollback();
    if (got && m.Firmware) return m;
    if (!ctx.sleep(ctx.settings.modelPollInterval)) return std::nullopt;
  }
}

types::RecommendedFirmwareRule GetRecommendedFirmwareRule(const Context& ctx) {
  return dsddbsettings::GetRecommendedFirmwareRule(*ctx.deps.db);
}

// A policy with both kinds of settings goes into both lists. A failed read gives two empty lists,
// which a caller cannot tell from a store without policies.
std::pair<std::vector<types::Policy>, std::vector<types::Policy>> allFirmwareAndApplicationPolicies(
    const Context& ctx) {
  std::vector<types::Policy> firmware, applications;
  auto tx = ctx.es.Begin(false);
  if (!tx) {
    logging::Errorf("Failed to start transaction: {}", tx.error());
    return {};
  }
  auto all = tx->ValueMap<types::Policy>();
  tx->MustRollback();
  if (!all) {
    logging::Warnf("Failed to get all policies: {}", all.error());
    return {};
  }
  // Listing order: the store's key order, stable between calls.
  for (const auto& [id, p] : *all) {
    if (!p.Settings) continue;
    if (p.Settings->FirmwareDeploy) firmware.push_back(p);
    if (p.Settings->ApplicationDeploy) applications.push_back(p);
  }
  return {firmware, applications};
}

// Turns the policies into maps by device ID, then joins these to the devices: one firmware setting
// for a device, but the union of its application lists.
std::vector<DeviceWithPolicies> DevicesWithPolicies(
    const Context& ctx, const std::vector<types::DeviceWithModel>& devices) {
  auto [firmware, applications] = allFirmwareAndApplicationPolicies(ctx);
  // Indexed once: a site holds thousands of connections.
  std::map<std::string, types::FirmwareDeploySetting> firmwareOf;
  for (const auto& p : firmware) {
    for (const auto& c : p.DeviceConnections.value_or(Connections{})) {
      // emplace keeps the first entry, so a device in two firmware policies gets the one listed
      // first, the same choice as in getDeviceFirmwareDeployPolicy.
      firmwareOf.emplace(c.DeviceID, *p.Settings->FirmwareDeploy);
    }
  }
  std::map<std::string, std::vector<std::int64_t>> appsOf;
  for (const auto& p : applications) {
    for (const auto& c : p.DeviceConnections.value_or(Connections{})) {
      auto& list = appsOf[c.DeviceID];
      for (auto id : p.Settings->ApplicationDeploy->Applications) {
        // Lists merge without duplicates in order of first sight: [46775, 8546] followed by [8546,
        // 46396] gives [46775, 8546, 46396].
        if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
      }
    }
  }
  std::vector<DeviceWithPolicies> out;
  for (const auto& d : devices) {
    if (!NonEmpty(d.HardwareID) || !NonEmpty(d.FirmwareVersion)) continue;
    DeviceWithPolicies dwp;
    dwp.Info = d;
    if (auto f = firmwareOf.find(d.DeviceID); f != firmwareOf.end()) {
      dwp.FirmwarePolicySettings = f->second;
    }
    // Set even for a device in no application policy, then with an empty list, whereas a device in
    // no firmware policy keeps its firmware setting unset.
    types::ApplicationDeploySetting apps;
    if (auto a = appsOf.find(d.DeviceID); a != appsOf.end()) apps.Applications = a->second;
    dwp.ApplicationPolicySettings = std::move(apps);
    out.push_back(std::move(dwp));
  }
  return out;
}

// True only on the step from incomplete to complete. A device that had its hardware ID and now
// also reports a version gives true; a version change on a device that had both gives false.
bool firmwareVersionAndHardwareIDSet(const types::Device& before, const types::Device& after) {
  if (NonEmpty(before.FirmwareVersion) && NonEmpty(before.HardwareID)) return false;
  return NonEmpty(after.FirmwareVersion) && NonEmpty(after.HardwareID);
}

// The first match in map order wins. Without one the bool is false and the policy is a blank one.
std::pair<bool, types::Policy> qivrRecommendedPolicyTx(eventsource::Transaction& tx) {
  for (auto& [id, p] : tx.MustValueMap<types::Policy>()) {
    if (p.Settings && p.Settings->FirmwareDeploy &&
        p.Settings->FirmwareDeploy->FirmwarePolicyRule ==
            types::FirmwarePolicyType::kQivrRecommended) {
      return {true, p};
    }
  }
  return {false, types::Policy{}};
}

// Stops at the first connected firmware policy. A failed read and the lack of such a policy both
// give an absent result, but only the failed read is logged.
std::optional<types::Policy> getDeviceFirmwareDeployPolicy(const Context& ctx,
                                                           const std::string& id) {
  auto tx = ctx.es.MustBegin(false);
  auto all = tx.ValueMap<types::Policy>();
  tx.MustRollback();
  if (!all) {
    logging::Warnf("Failed to get all policies: {}", all.error());
    return std::nullopt;
  }
  for (auto& [pid, p] : *all) {
    if (p.Settings && p.Settings->FirmwareDeploy && ConnectedTo(p, id)) return p;
  }
  return std::nullopt;
}

// Collects the matches instead of stopping at the first, since a device may be in both application
// policies. Ending the transaction is left to the caller.
std::vector<types::Policy> getDeviceApplicationDeployPolicies(eventsource::Transaction& tx,
                                                              const std::string& id) {
  std::vector<types::Policy> out;
  auto all = tx.ValueMap<types::Policy>();
  if (!all) {
    logging::Warnf("Failed to get all policies: {}", all.error());
    return out;
  }
  for (auto& [pid, p] : *all) {
    if (!p.Settings || !p.Settings->ApplicationDeploy) continue;
    for (const auto& c : p.DeviceConnections.value_or(Connections{})) {
      if (c.DeviceID == id) out.push_back(p);
    }
  }
  return out;
}

// A connection whose device cannot be read is skipped with a warning, so the result may be shorter
// than conns.
std::vector<types::Device> policyDevicesTx(eventsource::Transaction& tx, const Connections& conns) {
  std::vector<types::Device> out;
  for (const auto& c : conns) {
    types::Device d;
    if (auto got = tx.Get(c.DeviceID, &d); !got) {
      logging::Warnf("Policy has a DeviceConnection to device {} but failed to obtain it: {}",
                     text::Quote(c.DeviceID), got.error());
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace devicesoftwaredeployer
