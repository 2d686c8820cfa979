/*
 * Turns device records into sales unit, model and firmware records in the store by asking the
 * cloud. Work arrives by two routes: observed changes and the start-up gap check go through Queue
 * into a batch whose flush runs UpdateDeviceModels on a worker, while the scheduler runs Refresh
 * over what is already stored. Both routes end in the same three steps in the same order, because
 * the sales units written by SetSalesUnitIDs decide what SetModelInfoBySalesUnit is asked for;
 * SetDeviceModels depends on hardware IDs alone. Each step makes its cloud request first and opens
 * its write transaction afterwards.
 */
#include "devicemodel/devicemodel.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <any>
#include <map>
#include <set>
#include <utility>

#include "base/log/log.h"
#include "base/utils/threadname.h"
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "types/device.h"
#include "types/devicemodel.h"

namespace devicemodel {
namespace {

// An absent value and an empty string both count as missing, so callers may dereference after a
// true result.
bool NonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string FormatPending(const PendingDeviceModel& p) {
  return fmt::format(
      "{{DeviceID:{} ModelName:{} DeviceSoftwareInfoInput:{{hardwareID:{} firmwareVersion:{}}}}}",
      p.DeviceID, p.ModelName, p.Input.hardwareID, p.Input.firmwareVersion);
}

}  // namespace

// The store, the devices and a given scheduler are plain pointers that the handler does not own,
// so they must outlive it.
Handler::Handler(Options options) : options_(std::move(options)) {
  if (!options_.scheduler) options_.scheduler = &utils::Scheduler::Process();
  cloud_ = options_.cloud;
  if (!cloud_) {
    // Held weakly so that the cloud client does not keep the database open. The setting is read at
    // each call, so a change shows in the next firmware request; once the database is gone the
    // answer is false.
    std::weak_ptr<sql::DB> db = options_.db;
    cloud_ = std::make_shared<CloudClient>(
        CloudClient::Options{.base_url = options_.dsd_cloud_base_url,
                             .http_client = options_.http_client,
                             .site = &options_.site,
                             .track = options_.track,
                             .use_tracked_os =
                                 [db] {
                                   auto d = db.lock();
                                   return d && dsddbsettings::GetUseTrackedTarnOs(*d);
                                 },
                             .host_verifier = options_.host_verifier,
                             .settings = options_.settings,
                             .stop = stop_.get_token()});
  }
  batch_ = batching::NewBatch(
      options_.batch_interval, options_.batch_max_size, std::any(PendingDeviceModel{}),
      [this](std::vector<batching::KeyWithData> items) {
        // Copied out of the batch's items so that the submitted job owns its data after this
        // callback has returned. The cast throws on another type, so Queue must go on adding
        // PendingDeviceModel values only.
        std::vector<PendingDeviceModel> pending;
        pending.reserve(items.size());
        for (auto& it : items)
          pending.push_back(std::any_cast<PendingDeviceModel>(it.AssociatedData));
        // Not here: the batch's lock is held, and the adder may be the observer.
        flushes_.Submit(
            [this, pending = std::move(pending)](std::stop_token) { UpdateDeviceModels(pending); });
      },
      options_.timers);
}

Handler::~Handler() { Stop(); }

void Handler::Start() {
  logging::Info("Starting devicemodel service");
  // The zero delay makes the first refresh due at once; later delays come from what RefreshRun
  // returns.
  refresh_ = options_.scheduler->Start(std::chrono::nanoseconds::zero(),
                                       [this](std::stop_token st) { return RefreshRun(st); });
  // Subscribed before the gap check, so that no change between the two goes unseen. The
  // check runs on a thread that ends after it, before the changes are followed: with thousands
  // of devices or a cloud that does not answer it takes minutes, and the start-up does not wait
  // for it. Moved, not copied, into the thread: a copy left in the closure would stay at this
  // position and keep every later change event alive for as long as the thread runs.
  auto stream = options_.devices->Observe();
  observer_ = std::jthread([this, stream = std::move(stream)](std::stop_token st) mutable {
    utils::SetThreadName("devicemodel-gap");
    CheckIfDeviceModelsAreMissing();
    // A stop that arrives during the gap check ends the thread here, before a follower is started.
    if (st.stop_requested()) return;
    follower_ = eventsource::Follow(std::move(stream),
                                    [this](const eventsource::Event& e) { Observed(e); });
  });
}

// The stop source is set first because the cloud client holds its token and UpdateDeviceModels
// tests it: requests under way can end early, and a flush that has not begun returns without
// writing. Only then are the producers of work stopped, followed by the batch they feed and last
// the worker that the batch hands to.
void Handler::Stop() {
  stop_.request_stop();
  if (observer_.joinable()) {
    observer_.request_stop();
    observer_.join();
  }
  follower_.Stop();  // after the join: the thread may have started it
  refresh_.Stop();   // a running refresh sees stop_ in its cloud requests
  if (batch_) batch_->Close();
  flushes_.Stop();
}

void Handler::Queue(const PendingDeviceModel& p) {
  // Keyed by device: two devices of one major hardware ID in a flush are both handled.
  batch_->AddWithData(p.DeviceID, std::any(p));
}

// The ID is published after ObserveOne has returned, so whoever reads it from LastObserved knows
// that the change has already been queued or passed over.
void Handler::Observed(const eventsource::Event& e) {
  ObserveOne(e);
  // A deletion has no after record, so the ID is then taken from the before record.
  const auto* d = e.After<types::Device>() ? e.After<types::Device>() : e.Before<types::Device>();
  std::lock_guard lk(observedMu_);
  lastObserved_ = d ? d->DeviceID : "";
}

std::string Handler::LastObserved() const {
  std::lock_guard lk(observedMu_);
  return lastObserved_;
}

void Handler::ObserveOne(const eventsource::Event& e) {
  const auto* before = e.Before<types::Device>();
  const auto* after = e.After<types::Device>();
  if (!after || !NonEmpty(after->HardwareID) || !NonEmpty(after->ModelName) ||
      !after->PartOfSite()) {
    return;
  }
  // A device seen for the first time has no before record and counts as joined.
  const bool joined = !before || !before->PartOfSite();
  const bool changed =
      !before || before->HardwareID != after->HardwareID || before->ModelName != after->ModelName;
  if (!joined && !changed) return;
  Queue({.DeviceID = after->DeviceID,
         .ModelName = *after->ModelName,
         .Input = {.hardwareID = *after->HardwareID,
                   .firmwareVersion = after->FirmwareVersion.value_or("")}});
}

// Compares the site devices with one snapshot of both record kinds. The read transaction is closed
// before the loop, since Queue can fill a batch and set off a flush that needs the store for
// writing.
void Handler::CheckIfDeviceModelsAreMissing() {
  auto devices = options_.devices->List();
  if (!devices) {
    logging::Errorf("Failed to iterate over devices: {}", devices.error());
    return;
  }
  auto tx = options_.store->MustBegin(false);
  auto models = tx.MustValueMap<types::DeviceModel>();
  auto by_sales_unit = tx.MustValueMap<types::DeviceModelBySalesUnit>();
  tx.MustRollback();
  for (const auto& d : *devices) {
    if (!NonEmpty(d.HardwareID) || !NonEmpty(d.ModelName)) continue;
    // Complete means all three: a model for the hardware ID, a sales unit on the device and a
    // record for that unit. A device whose model P1234.1 exists but which has no sales unit is
    // therefore still queued.
    if (models.count(*d.HardwareID) && d.SalesUnitID &&
        by_sales_unit.count(std::to_string(*d.SalesUnitID))) {
      continue;
    }
    logging::Infof("Detected a Device: \"{}\" which lacks a DeviceModel: \"{}\". Creating it now",
                   d.DeviceID, *d.HardwareID);
    Queue({.DeviceID = d.DeviceID,
           .ModelName = *d.ModelName,
           .Input = {.hardwareID = *d.HardwareID}});
  }
}

// Stores bare models first, so that a hardware ID has its record even when the cloud fails
// afterwards; the firmware is then added by SetDeviceModels.
void Handler::UpdateDeviceModels(const std::vector<PendingDeviceModel>& items) {
  if (stop_.stop_requested()) return;
  std::vector<std::string> device_ids;
  std::vector<DeviceSoftwareInfoInput> inputs;
  {
    auto tx = options_.store->MustBegin(true);
    for (const auto& item : items) {
      if (item.Input.hardwareID.empty() || item.ModelName.empty()) continue;
      types::DeviceModel m;
      m.HardwareID = types::HardwareID(item.Input.hardwareID);
      // A model that cannot be put drops its device from both lists, so neither a sales unit nor
      // firmware is requested for it in this flush.
      if (auto put = tx.Put(m); !put) {
        logging::Warnf("Failed to add DeviceModel: {} to database: {}", FormatPending(item),
                       put.error());
        continue;
      }
      device_ids.push_back(item.DeviceID);
      inputs.push_back(item.Input);
    }
    if (auto c = tx.Commit(); !c)
      logging::Warnf("Failed to commit DeviceModel creation: {}", c.error());
  }
  auto sales_units = SetSalesUnitIDs(device_ids);
  std::vector<std::string> missing;
  {
    auto tx = options_.store->MustBegin(false);
    // Read after the sales units have been written, to ask only for units without a record. If the
    // flush yielded 101 and 102 and 101 is known, only 102 is requested; known units are renewed
    // by Refresh.
    auto known = tx.MustValueMap<types::DeviceModelBySalesUnit>();
    tx.MustRollback();
    std::set<std::string> seen;
    for (const auto& id : sales_units) {
      if (!known.count(id) && seen.insert(id).second) missing.push_back(id);
    }
  }
  SetModelInfoBySalesUnit(missing);
  SetDeviceModels(inputs);
}

// Returns the sales units written by this call, as strings without duplicates: two devices of unit
// 101 give a single "101". An empty list or a failed request gives an empty result, which makes
// the model information step a no-op.
std::vector<std::string> Handler::SetSalesUnitIDs(const std::vector<std::string>& device_ids) {
  if (device_ids.empty()) {
    logging::Debug("No devices to request and set sales unit ID for");
    return {};
  }
  auto info = cloud_->GetSalesUnitIDs(device_ids);
  if (!info) {
    logging::Infof("Failed to get sales unit IDs for {}: {}", device_ids, info.error());
    return {};
  }
  const std::set<std::string> asked(device_ids.begin(), device_ids.end());
  std::set<std::string> out;
  auto tx = options_.store->MustBegin(true);
  for (const auto& [serial, sales_unit] : info->SalesUnitIDs) {
    // A pair for a device that was not asked about, or is not stored, would create a record
    // without its mandatory fields.
    if (!asked.count(serial) || !tx.MustExist<types::Device>(serial)) {
      logging::Warnf(
          "Ignoring sales unit ID: {} for device: {} that was not asked for or is not stored",
          sales_unit, serial);
      continue;
    }
    logging::Debugf("Set sales unit ID: {} for device: {}", sales_unit, serial);
    // Only the key and the sales unit are filled in, which is why the device must already be
    // stored at this point.
    types::Device d;
    d.DeviceID = serial;
    d.SalesUnitID = sales_unit;
    tx.MustPut(d);
    out.insert(std::to_string(sales_unit));
  }
  // Committed before returning, because both callers go on to read the store for the new values.
  tx.MustCommit();
  return {out.begin(), out.end()};
}

// A failed request leaves the stored records as they were. A unit missing from the answer, or one
// whose put fails, is logged and does not hold back the others.
void Handler::SetModelInfoBySalesUnit(const std::vector<std::string>& sales_unit_ids) {
  logging::Debugf("setModelInfoBySalesUnit:{}", sales_unit_ids);
  if (sales_unit_ids.empty()) return;
  auto info = cloud_->GetModelInfoV2(sales_unit_ids);
  if (!info) {
    logging::Warnf("Failed to get device model info for salesUnitIDs: {} err: {}", sales_unit_ids,
                   info.error());
    return;
  }
  auto tx = options_.store->MustBegin(true);
  for (const auto& id : sales_unit_ids) {
    auto it = info->find(id);
    if (it == info->end()) {
      logging::Warnf(
          "No model info was found for DeviceModelBySalesUnitId with sales unit id: \"{}\"", id);
      continue;
    }
    logging::Debugf("setModelInfoBySalesUnit save {}:{}", id, it->second);
    if (auto put = tx.Put(it->second); !put) {
      logging::Warnf("Failed to update DeviceModelBySalesUnitId: \"{}\" err: {}", id, put.error());
    }
  }
  tx.MustCommit();
}

void Handler::SetDeviceModels(const std::vector<DeviceSoftwareInfoInput>& inputs) {
  if (inputs.empty()) return;
  std::map<std::string, types::DeviceModelFirmware> firmware;
  // On failure the map stays empty, so every input below takes the not-found branch: each is
  // logged, nothing is put, and firmware stored earlier stays in place.
  if (auto got = cloud_->GetFirmware(inputs); got) {
    firmware = std::move(*got);
  } else {
    std::vector<std::string> hwids;
    for (const auto& in : inputs) hwids.push_back(in.hardwareID);
    logging::Warnf("Failed to get firmware info for hwids: {} err: {}", hwids, got.error());
  }
  auto tx = options_.store->MustBegin(true);
  for (const auto& in : inputs) {
    auto it = firmware.find(in.hardwareID);
    if (it == firmware.end()) {
      logging::Warnf("No firmware was found for devicemodel with hwid: \"{}\"", in.hardwareID);
      continue;
    }
    types::DeviceModel m;
    m.HardwareID = types::HardwareID(in.hardwareID);
    m.Firmware = it->second;
    if (auto put = tx.Put(m); !put) {
      logging::Warnf("Failed to update DeviceModel: \"{}\" err: {}", in.hardwareID, put.error());
    }
  }
  tx.MustCommit();
}

// Unlike a flush, this asks for model information on every sales unit in use, known or not, so
// changed cloud data replaces the stored record.
void Handler::Refresh() {
  logging::Info("Refreshing DeviceModels now in background routine");
  auto site_devices = [this] {
    auto devices = options_.devices->List();
    // A failed listing ends the process here, whereas the gap check only logs it and gives up.
    if (!devices) logging::Panicf("Failed to list the site devices: {}", devices.error());
    return std::move(*devices);
  };
  std::vector<std::string> without_sales_unit;
  for (const auto& d : site_devices()) {
    if (!d.SalesUnitID) without_sales_unit.push_back(d.DeviceID);
  }
  SetSalesUnitIDs(without_sales_unit);
  // Read again: the step above has just written sales units.
  std::set<std::string> sales_units;
  for (const auto& d : site_devices()) {
    if (d.SalesUnitID) sales_units.insert(std::to_string(*d.SalesUnitID));
  }
  SetModelInfoBySalesUnit({sales_units.begin(), sales_units.end()});

  std::vector<DeviceSoftwareInfoInput> inputs;
  {
    auto tx = options_.store->MustBegin(false);
    // Taken from the stored models, not from the devices, so a model is renewed even if no site
    // device carries its hardware ID now.
    for (const auto& [hwid, m] : tx.MustValueMap<types::DeviceModel>()) {
      inputs.push_back({.hardwareID = hwid, .firmwareVersion = std::to_string(m.Version)});
    }
    // Closed before SetDeviceModels, which waits on the cloud and then opens a write transaction
    // of its own.
    tx.MustRollback();
  }
  SetDeviceModels(inputs);
  logging::Info("Refresh of DeviceModels is now done in background routine");
}

// Runs one refresh and returns the wait until the next; an empty result names no next time. The
// period is logged in hours to two decimals, so 2 h prints as 2.00 and 1 ms as 0.00.
utils::Scheduler::Next Handler::RefreshRun(std::stop_token stop) {
  logging::Infof(
      "Starting background routine to refresh DeviceModels firmware/modelinfo in {:.2f} hours",
      std::chrono::duration<double, std::ratio<3600>>(options_.refresh_frequency).count());
  if (stop.stop_requested()) return std::nullopt;
  Refresh();
  // Counted after Refresh has returned, so a run that met the stop above is not included.
  ++refreshes_;
  return options_.refresh_frequency;
}

}  // namespace devicemodel
