// Reads of site devices together with their device models.
#include <algorithm>
#include <chrono>

#include "devicesoftwaredeployer/handler.h"
#include "pkg/log/log.h"
#include "pkg/text/text.h"

namespace devicesoftwaredeployer {
namespace {

// Reads devices from the entity store and pairs each with the device model stored under its
// hardware id. The plain methods open a read transaction, copy out what they need and roll back
// before building the result; the Tx variants read inside the caller's transaction and leave
// ending it to the caller. Two further methods go beyond that pairing: one joins given devices
// with the policies that deploy firmware to them, the other polls until a model has firmware.
constexpr std::size_t kIDsPerQuery = 500;  // bound values per statement

bool HasHardwareID(const types::Device& d) { return d.HardwareID && !d.HardwareID->empty(); }

// The model is found by hardware id. A device with an absent or empty id, or one missing from the
// map, keeps a default Model.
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

std::vector<types::Device> Handler::allSiteDevices() {
  auto tx = es_.MustBegin(false);
  auto rows = tx.MustValueMapWhere<types::Device>(-1, -1, "", "", "IsPartOfSite");
  tx.MustRollback();
  std::vector<types::Device> out;
  // Walking Order() rather than the map keeps the rows in the order the query gave them.
  for (const auto& key : rows.Order()) out.push_back(rows.Map().at(key));
  return out;
}

std::vector<types::DeviceWithModel> Handler::allSiteDevicesWithModels() {
  auto tx = es_.MustBegin(false);
  auto rows = tx.MustValueMapWhere<types::Device>(-1, -1, "", "", "IsPartOfSite");
  // Loads the models in one read instead of one Get per device, in the same transaction as the
  // device rows.
  auto models = tx.MustValueMap<types::DeviceModel>();
  tx.MustRollback();
  std::vector<types::DeviceWithModel> out;
  out.reserve(rows.Len());
  for (const auto& key : rows.Order()) out.push_back(WithModel(rows.Map().at(key), models));
  return out;
}

std::optional<types::DeviceWithModel> Handler::getDeviceWithModel(const std::string& id) {
  auto tx = es_.MustBegin(false);
  auto out = getDeviceWithModelTx(tx, id);
  tx.MustRollback();
  return out;
}

// Unlike the list reads this has no site filter: a device outside the site is returned too, but
// without a model lookup. Only a failed device read gives nullopt, and it is logged here, so
// callers need not log it again.
std::optional<types::DeviceWithModel> Handler::getDeviceWithModelTx(eventsource::Transaction& tx,
                                                                    const std::string& id) {
  types::DeviceWithModel out;
  if (auto got = tx.Get(id, static_cast<types::Device*>(&out)); !got) {
    logging::Warnf("[{}] Failed to get device from database: {}", id, got.error());
    return std::nullopt;
  }
  if (out.PartOfSite() && HasHardwareID(out)) {
    types::DeviceModel m;
    if (!tx.Get(*out.HardwareID, &m)) m = types::DeviceModel{};  // callers see no lists
    out.Model = std::move(m);
  }
  return out;
}

std::vector<types::DeviceWithModel> Handler::getDeviceWithModelsByHardwareID(
    const std::string& hwid) {
  auto tx = es_.MustBegin(false);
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
  // A model that isn't stored is a normal case: the devices are still returned, with Model left at
  // its default. Other read errors are logged and give an empty list.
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

// Uses Begin rather than MustBegin, so a transaction that cannot start is logged and gives an
// empty list.
std::vector<types::DeviceWithModel> Handler::devicesWithModels(const std::vector<std::string>& ids) {
  auto tx = es_.Begin(false);
  if (!tx) {
    logging::Errorf("Failed to start transaction: {}", tx.error());
    return {};
  }
  auto out = devicesWithModelsTx(*tx, ids);
  tx->MustRollback();
  return out;
}

// Ids that are unknown, outside the site or without a hardware id drop out, so the result can be
// shorter than ids. Its order is that of the batches and their rows, not that of ids.
std::vector<types::DeviceWithModel> Handler::devicesWithModelsTx(
    eventsource::Transaction& tx, const std::vector<std::string>& ids) {
  std::vector<types::DeviceWithModel> out;
  if (ids.empty()) return out;
  auto models = tx.MustValueMap<types::DeviceModel>();
  // Splits the ids to stay within the limit of bound values: 1200 ids are read as 0 to 499, 500 to
  // 999 and 1000 to 1199.
  for (std::size_t at = 0; at < ids.size(); at += kIDsPerQuery) {
    const std::size_t end = std::min(ids.size(), at + kIDsPerQuery);
    std::string cond = "IsPartOfSite AND id IN (";
    eventsource::Args args;
    for (std::size_t i = at; i < end; ++i) {
      // Three ids give "IN (?,?,?)"; the ids themselves travel as bound values.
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

// Gives one entry per pair of firmware policy and connected device, so a device connected to two
// such policies appears twice. Connections to devices not in the argument are skipped.
errors::Result<std::vector<DeviceWithModelAndFirmwarePolicy>>
Handler::getDeviceWithModelFirmwarePoliciesTx(eventsource::Transaction& tx,
                                              const std::vector<types::DeviceWithModel>& devices) {
  std::map<std::string, const types::DeviceWithModel*> index;
  // The index points into devices, which is not changed here; entries are copied into the result.
  // If an id repeats, the last one counts.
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
    for (const auto& c : p->DeviceConnections.value_or(std::vector<types::DevicePolicyConnection>{})) {
      if (auto d = index.find(c.DeviceID); d != index.end()) out.push_back({*d->second, *p});
    }
  }
  // Next() returning false can mean the end or a failure; only Err() tells them apart.
  if (auto st = it->Err(); !st) {
    close();
    return errors::Failf("failed to iterate over devices: {}", st.error().Message());
  }
  close();
  return out;
}

// The deadline is tested before each read, and a sleep is not cut short to meet it. With a 10 s
// poll interval and a 25 s wait, the reads fall at about 0, 10 and 20 s, and the check at 30 s
// gives up. A wait of zero returns without reading.
std::optional<types::DeviceModel> Handler::ensureDeviceModelFirmwareIsSet(
    const std::string& hwid, std::chrono::nanoseconds longest_wait) {
  const auto deadline = std::chrono::steady_clock::now() + longest_wait;
  for (;;) {
    if (stop_.stop_requested() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    auto tx = es_.MustBegin(false);
    types::DeviceModel m;
    auto got = tx.Get(hwid, &m);
    tx.MustRollback();
    if (got && m.Firmware) return m;
    if (!sleep(settings_.modelPollInterval)) return std::nullopt;
  }
}

}  // namespace devicesoftwaredeployer
