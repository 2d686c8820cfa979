/*
 * Keeps one metadata stream running for each device that is part of the site. Start subscribes to
 * device changes, queues a first start per listed device on a worker pool and waits a limited time
 * for them; from then on onChange starts, stops or restarts streams as records change. The map
 * first_, under firstMu_, settles races between the two: a queued entry can be taken over by an
 * event, a running one is waited for, and no entry means the first start is over. Stop undoes this
 * in an order that lets no stream start after StopAll.
 */
#include <fmt/format.h>

#include "base/log/log.h"
#include "metadataevents/metadataevents.h"

namespace metadataevents {

void Logger::Debug(const std::string& msg) { logging::Debugf("{}", msg); }
void Logger::Info(const std::string& msg) { logging::Infof("{}", msg); }
void Logger::Warn(const std::string& msg) { logging::Warnf("{}", msg); }
void Logger::Error(const std::string& msg) { logging::Errorf("{}", msg); }
void Logger::Fatal(const std::string& msg) { logging::Panicf("{}", msg); }

// Copies address and credentials once, with absent credentials as empty strings; a changed record
// therefore needs a new getter, which is why updateIfChanged restarts the stream.
deviceDetailsGetter::deviceDetailsGetter(const types::Device& d)
    : basePath_(d.BaseURI()),
      username_(d.Username.value_or("")),
      password_(d.Password.value_or("")) {
  while (!basePath_.empty() && basePath_.back() == '/') basePath_.pop_back();
}

StartOptions StartOptionsFromSettings(const utils::SettingLookup& lookup) {
  StartOptions o;
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_START_WAIT", o.wait);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_START_WORKERS", o.workers);
  return o;
}

Handler::Handler(std::shared_ptr<metadataCollector> mec, std::shared_ptr<deviceGetter> dg,
                 StartOptions options)
    : mec_(std::move(mec)), dg_(std::move(dg)), options_(options) {}

// The routine and the pool's tasks hold this, so they must have ended before the members go. Does
// nothing if Stop already ran.
Handler::~Handler() { Stop(); }

std::shared_ptr<Handler> NewHandler(std::shared_ptr<metadataCollector> mec,
                                    std::shared_ptr<deviceGetter> dg, StartOptions options) {
  return std::make_shared<Handler>(std::move(mec), std::move(dg), options);
}

void Handler::Start(std::stop_token stop) {
  std::lock_guard l(lock_);
  if (started_) return;
  {
    // A stop request cannot be taken back, so each start needs a new source. It has its own mutex
    // because workers call Token() while Start holds lock_ and waits for them; sharing lock_ would
    // stall them until the time-out.
    std::lock_guard sl(stopMu_);
    stop_ = std::stop_source();
  }
  logging::Infof(
      "MetadataEventsStarter.Start: Starting metadata events for all devices in the site");
  // Subscribed before the pass: a device that joins while it runs comes as an event.
  auto changes = dg_->MonitorDeviceChanges();
  auto rows = dg_->SiteDevices();
  firstStarts_ = std::make_unique<utils::WorkerPool>(
      utils::WorkerPool::Options{.threads = std::max<std::size_t>(1, options_.workers),
                                 .name = "metadata-first-starts",
                                 .runQueuedAtStop = false});
  {
    // Every device is entered before the event routine or a worker runs, so neither can mistake a
    // waiting device for a finished one. A device listed twice gets one entry, and its second task
    // finds that entry taken or gone.
    std::lock_guard fl(firstMu_);
    for (const auto& r : rows)
      if (r) first_[r->DeviceID] = First::kQueued;
  }
  routineStop_ = std::stop_source();
  routine_ = eventsource::Follow(
      std::move(changes), [this, st = routineStop_.get_token()](const eventsource::Event& e) {
        if (!st.stop_requested()) onChange(e, st);
      });
  for (auto& r : rows) {
    if (!r) {
      logging::Warnf("Could not get the device from deviceIterator.Value() {}", r.error());
      continue;
    }
    logging::Infof("MetadataEventsStarter.Start: Starting metadata events for device {}",
                   r->DeviceID);
    // The device is copied into the task, which may outlive rows when the wait below times out.
    firstStarts_->Submit([this, d = *r](std::stop_token) { firstStart(d); });
  }
  {
    std::unique_lock fl(firstMu_);
    // Returns early when all are done or when the caller's stop is requested. With three devices
    // and two finished by the time-out, it logs 1 and the last goes on in the pool.
    if (!firstCv_.wait_for(fl, stop, options_.wait, [&] { return first_.empty(); }))
      logging::Infof(
          "MetadataEventsStarter.Start: {} devices are still starting; they go on in the "
          "background",
          first_.size());
  }
  logging::Infof(
      "MetadataEventsStarter.Start: Started metadata events for all devices in the site");
  started_ = true;
}

void Handler::firstStart(const types::Device& d) {
  {
    std::lock_guard fl(firstMu_);
    auto it = first_.find(d.DeviceID);
    if (it == first_.end() || it->second != First::kQueued) return;  // an event took its place
    // Claims the device under the lock, then starts it without the lock, so a slow device does not
    // hold up the others or the events.
    it->second = First::kRunning;
  }
  startNewDevice(d);
  std::lock_guard fl(firstMu_);
  // Erased whatever the outcome, or Start and an event for this device would go on waiting for it.
  first_.erase(d.DeviceID);
  firstCv_.notify_all();
}

// True means the caller has taken over a first start that had not begun and must act on its own
// record. False means there is none left to take: it was over, has just ended, or the wait was cut
// short by stop.
bool Handler::settleFirstStart(const std::string& id, std::stop_token stop) {
  std::unique_lock fl(firstMu_);
  auto it = first_.find(id);
  if (it == first_.end()) return false;
  if (it->second == First::kQueued) {
    // The queued task later finds no entry in firstStart and returns without starting the device.
    first_.erase(it);
    firstCv_.notify_all();
    return true;
  }
  // Waits so that the event is applied to a stream whose start has finished, not to one half
  // started.
  firstCv_.wait(fl, stop, [&] { return !first_.count(id); });
  return false;
}

std::size_t Handler::PendingFirstStarts() const {
  std::lock_guard fl(firstMu_);
  return first_.size();
}

void Handler::startNewDevice(const types::Device& d) {
  metadata::Device dev(std::make_shared<deviceDetailsGetter>(d), d.DeviceID, d.DeviceID);
  auto st = mec_->Start(dev, Token());
  if (st) return;
  // The initial pass and an event can both name a device: the first start stands.
  if (st.error().Is(metadata::DeviceAlreadyAddedError)) {
    logging::Debugf("Metadata events for device {} were started already", d.DeviceID);
    return;
  }
  logging::Warnf("Failed to start metadata events for device {}: {}", d.DeviceID, st.error());
}

namespace {
// A missing record counts as outside the site, so additions and removals need no case of their
// own.
bool InSite(const types::Device* d) { return d && d->PartOfSite(); }
}  // namespace

void Handler::onChange(const eventsource::Event& e, std::stop_token stop) {
  if (!e.Is<types::Device>()) return;
  const auto* before = e.Before<types::Device>();
  const auto* after = e.After<types::Device>();
  const std::string id = after ? after->DeviceID : before ? before->DeviceID : "";
  if (id.empty()) return;
  if (settleFirstStart(id, stop)) {
    // Its first start had not begun: this newer record decides.
    if (e.EventOperation != eventsource::kOperationDelete && InSite(after)) {
      startNewDevice(*after);
      logging::Infof("Started metadata events for device {}", id);
    }
    return;
  }
  // A stop ends the wait in settleFirstStart with false although the first start may still be
  // running, so the event is dropped here.
  if (stop.stop_requested()) return;
  if (e.EventOperation == eventsource::kOperationDelete) {
    if (InSite(before)) {
      mec_->Stop(before->DeviceID);
      logging::Infof("Stopped metadata events for device {}", before->DeviceID);
    }
    return;
  }
  // Membership before and after picks the step: out to in starts, in to out stops, in to in
  // compares the two records, and out to out does nothing.
  const bool was = InSite(before), is = InSite(after);
  if (!was && is) {
    startNewDevice(*after);
    logging::Infof("Started metadata events for device {}", after->DeviceID);
  } else if (was && !is) {
    mec_->Stop(id);
    logging::Infof("Stopped metadata events for device {}", before->DeviceID);
  } else if (was && is) {
    updateIfChanged(*before, *after);
  }
}

void Handler::updateIfChanged(const types::Device& before, const types::Device& after) {
  // The base address covers the IP, the scheme (HTTPS status) and the port the stream uses.
  if (before.BaseURI() == after.BaseURI() &&
      before.Username.value_or("") == after.Username.value_or("") &&
      before.Password.value_or("") == after.Password.value_or(""))
    return;
  // Stopped first, since starting a device that is still present is answered with
  // DeviceAlreadyAddedError and the old stream would stay.
  mec_->Stop(before.DeviceID);
  startNewDevice(after);
  logging::Infof(
      "Restarted metadata events for device {} due to change in IP, username or password",
      after.DeviceID);
}

std::stop_token Handler::Token() const {
  std::lock_guard sl(stopMu_);
  return stop_.get_token();
}

void Handler::Stop() {
  std::lock_guard l(lock_);
  if (!started_) return;
  {
    std::lock_guard sl(stopMu_);
    stop_.request_stop();  // fetches under way end now, not after their time-out
  }
  // Nothing starts a stream any more, then every stream ends.
  routineStop_.request_stop();
  // The stop request above frees a callback waiting in settleFirstStart, so this does not have to
  // sit out a slow first start.
  routine_.Stop();
  logging::Infof("Leaving MetadataEventsStarter.observeDeviceEventsRoutine");
  // First starts still queued are dropped, as runQueuedAtStop is false.
  firstStarts_->Stop();
  firstStarts_.reset();
  {
    std::lock_guard fl(firstMu_);
    // Dropped tasks never erased their entries; left behind, they would count as pending.
    first_.clear();
  }
  // Comes after the routine and the pool have ended, so a first start that was still running
  // cannot add a stream behind it.
  mec_->StopAll();
  started_ = false;
}

}  // namespace metadataevents
