// The discovery loop of the inventory: a full discovery 1 s after start and then every 300 s
// while the site's automatic discovery is on, whenever one is asked for, and the queued
// one-time scans; every hit goes to inspection.
#include <set>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devices/discovery/httpscan/httpscan.h"
#include "devices/handler.h"
#include "pkg/network/ranges.h"

namespace devices {
namespace {

constexpr auto kFirstDiscovery = std::chrono::seconds(1);
constexpr auto kDiscoveryPeriod = std::chrono::seconds(300);
// Time for the challenge check of a hit that would move a site device.
constexpr auto kVerifyTimeout = std::chrono::seconds(3);

}  // namespace

// Hands the value to at most one waiting reader and does not block for it. Moving a claim from
// waiting_ to handed_ under the lock keeps the two in step. With two readers waiting, Offer(false)
// and Offer(true) leave handed_ as {false, true} and waiting_ at 0; a third offer then changes
// just the latest state and the stream.
void DiscoverDone::Offer(bool value) {
  {
    std::lock_guard l(mu_);
    ++latest_.offers;
    latest_.value = value;
    if (waiting_ > 0) {
      --waiting_;
      handed_.push_back(value);
    }
    // Published while mu_ is held, so that ObserveLatest cannot slip in between the new state and
    // its publication.
    offers_.Publish(latest_);
  }
  cv_.notify_all();
}

// Takes the state and the stream under one lock, so the stream starts exactly after the state: if
// latest.offers is 2, the first one streamed is 3.
std::pair<DiscoverDone::State, eventsource::Stream<DiscoverDone::State>>
DiscoverDone::ObserveLatest() {
  std::lock_guard l(mu_);
  return {latest_, offers_.Observe()};
}

std::optional<bool> DiscoverDone::Wait(std::stop_token stop) {
  std::unique_lock l(mu_);
  // The claim is made under the lock that the wait releases, so an offer made from then on counts
  // this reader.
  ++waiting_;
  if (!cv_.wait(l, stop, [&] { return !handed_.empty(); })) {
    // Stopped: give back the claim unless a value was handed to us meanwhile.
    if (handed_.empty()) {
      --waiting_;
      return std::nullopt;
    }
  }
  bool v = handed_.front();
  handed_.pop_front();
  return v;
}

// Blocks while kMaxQueuedScans scans are waiting. False means that the stop came while the queue
// was still full, and the ranges were not queued.
bool DiscoverRequests::PushScan(std::stop_token stop, std::vector<std::string> ranges) {
  std::unique_lock l(mu_);
  if (!cv_.wait(l, stop, [&] { return scans_.size() < kMaxQueuedScans; })) return false;
  scans_.push_back(std::move(ranges));
  l.unlock();
  // Pushers and WaitNext sleep on the same condition variable. Waking just one could wake another
  // pusher and leave the loop asleep.
  cv_.notify_all();
  return true;
}

// Picks one piece of work in a fixed order: stop, full discovery, oldest scan, timer. pending_ is
// a flag, so several requests made before the loop looks become one run. When the deadline has
// passed but work is queued, the work goes first; the caller's next call with the same deadline
// still finds the timer due.
DiscoverRequests::Next DiscoverRequests::WaitNext(std::stop_token stop,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(mu_);
  cv_.wait_until(l, stop, deadline, [&] { return pending_ || !scans_.empty(); });
  Next n;
  if (stop.stop_requested()) return n;
  if (pending_) {
    pending_ = false;
    n.kind = Next::kFull;
  } else if (!scans_.empty()) {
    n.kind = Next::kScan;
    n.ranges = std::move(scans_.front());
    scans_.pop_front();
    l.unlock();
    cv_.notify_all();  // room for a waiting PushScan
  } else {
    n.kind = Next::kTimer;
  }
  return n;
}

// Parsing serves to refuse bad input at once; the loop later gets the original strings. A /17
// counts 32,768 addresses and exceeds the limit of 25,600, while a /18 with 16,384 passes. Ok
// means queued, not scanned, and the call can block while the queue is full.
errors::Status Handler::DiscoverOnce(const std::vector<std::string>& ranges) {
  auto parsed = network::ParseRanges(ranges);
  if (!parsed) return tl::unexpected(parsed.error());
  if (parsed->Count > types::kMaxIPRangeCount) return errors::Fail(types::ErrIPRangeCountTooLarge);
  if (!discoverNow_.PushScan(discoveryLoop_.get_stop_token(), ranges)) {
    return errors::Fail("discovery stopped");
  }
  return errors::Ok();
}

std::optional<types::Site> Handler::CurrentSite() {
  auto tx = es_.MustBegin(false);
  auto sites = tx.MustValueMap<types::Site>();
  tx.MustRollback();
  if (sites.empty()) return std::nullopt;
  return sites.begin()->second;
}

// Flattens the entries into one list in stored order. No site, or a site without ranges, gives an
// empty list.
std::vector<std::string> Handler::ScanRanges() {
  std::vector<std::string> out;
  auto site = CurrentSite();
  if (!site || !site->IPRanges) return out;
  for (const auto& entry : *site->IPRanges) {
    out.insert(out.end(), entry.Ranges.begin(), entry.Ranges.end());
  }
  return out;
}

// Runs every discovery and scan on this one thread, so two of them do not overlap; a long one
// delays whatever is queued behind it.
void Handler::DiscoverRoutine(std::stop_token stop) {
  auto timer = std::chrono::steady_clock::now() + kFirstDiscovery;
  while (!stop.stop_requested()) {
    auto next = discoverNow_.WaitNext(stop, timer);
    switch (next.kind) {
      case DiscoverRequests::Next::kStopped:
        return;
      case DiscoverRequests::Next::kTimer: {
        auto site = CurrentSite();
        if (site && site->AutomaticDeviceDiscovery.value_or(false)) RunFullDiscovery(stop);
        // Set after the run, so the 300 s count from its end. The timer is rearmed with automatic
        // discovery off too, which lets a later change of the setting take effect in the next
        // round. Requested discoveries leave it alone.
        timer = std::chrono::steady_clock::now() + kDiscoveryPeriod;
        ++timerRounds_;
        break;
      }
      case DiscoverRequests::Next::kFull:
        RunFullDiscovery(stop);
        break;
      case DiscoverRequests::Next::kScan:
        RunOnceScan(next.ranges, stop);
        break;
    }
  }
}

void Handler::StartInspections(const std::vector<common::DiscoveredDevice>& found) {
  if (!deps_.inspections) return;
  for (const auto& hit : found) {
    // A multicast answer names its own serial: before it moves a site device to another
    // address, the device at that address must name the same serial in its challenge.
    if (hit.Protocol != "HTTPScan") {
      auto stored = GetDevice(hit.Serial);
      // The challenge is needed just for a known site device at a new address. An unknown device,
      // one outside the site or an unchanged address goes straight to inspection.
      if (stored && stored->PartOfSite() && stored->IP.value_or("") != hit.IP) {
        // HTTP is preferred when both ports are known: ports 80 and 443 give HTTP on 80, 0 and 443
        // give HTTPS on 443, and 0 and 0 give HTTP on 80.
        const bool https = hit.HTTPPort == 0 && hit.HTTPSPort != 0;
        const int port = https ? hit.HTTPSPort : (hit.HTTPPort != 0 ? hit.HTTPPort : 80);
        auto serial = httpscan::ChallengeSerial(hit.IP, port, https, kVerifyTimeout);
        if (!serial || *serial != hit.Serial) {
          logging::Warnf("Discovery: {} at {} does not name serial {} in its challenge; ignored",
                         hit.Protocol, hit.IP, hit.Serial);
          continue;
        }
      }
    }
    // The task may run after this function has returned, so it holds its own share of the
    // inspections object and a copy of the hit.
    auto inspections = deps_.inspections;
    RunInBackground([inspections, hit](std::stop_token) {
      inspections->StartInspectJob(hit, /*force=*/false, /*discovered=*/true);
    });
  }
}

void Handler::RunFullDiscovery(std::stop_token stop) {
  // The devices outside the site are listed before the search. One that is stored while the search
  // runs is not in the list and so cannot be marked as gone. A null IsPartOfSite counts as
  // outside.
  auto tx = es_.MustBegin(false);
  auto outside = tx.MustKeysWhere<types::Device>(-1, -1, "", "ifnull(IsPartOfSite, 0) = ?", {0});
  tx.MustRollback();
  // False announces the start and true, at the end, the finish. A stopped run does not send the
  // true.
  discoverDone_.Offer(false);
  auto found = discovery_->Discover(stop);
  // An interrupted discovery is incomplete: it proves no device gone.
  if (stop.stop_requested()) return;
  StartInspections(found);

  std::set<std::string> missing(outside.begin(), outside.end());
  for (const auto& d : found) missing.erase(d.Serial);
  auto wtx = es_.MustBegin(true);
  for (const auto& id : missing) {
    logging::Debugf("Device: {} not found in discovery. Marking it as disconnected",
                    text::Quote(id));
    // Read for the loopback check alone. What is written is a fresh record with just the id and
    // the new status.
    types::Device d;
    wtx.MustGet(id, &d);
    if (d.Localhost()) continue;
    types::Device partial;
    partial.DeviceID = id;
    partial.NetworkStatus = types::NetworkStatus::kDisconnected;
    wtx.MustPut(partial);
  }
  wtx.MustCommit();
  discoverDone_.Offer(true);
}

// A scan covers just the given ranges, so it says nothing about devices elsewhere: it marks none
// as disconnected and makes no offer on discoverDone_.
void Handler::RunOnceScan(const std::vector<std::string>& ranges, std::stop_token stop) {
  auto found = discovery_->DiscoverIPRangeOnce(ranges, stop);
  if (!stop.stop_requested()) StartInspections(found);
}

}  // namespace devices
