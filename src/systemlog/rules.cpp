#include "systemlog/rules.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/text/text.h"
#include "eventsource/codec.h"
#include "systemlog/why.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/site.h"

namespace systemlog {

using types::LogEntry;
using types::LogEntryWhat;
using types::LogLevel;

types::LogEntryWho SystemActor() { return types::LogEntryWho{.System = true}; }
types::LogEntryWho NoActor() { return types::LogEntryWho{}; }
types::LogEntryWho UserActor(std::string user_id) {
  return types::LogEntryWho{.UserID = std::move(user_id)};
}

namespace {

std::string Or(const std::optional<std::string>& s) { return s.value_or(""); }
std::string Flag(const std::optional<bool>& b) { return b.value_or(false) ? "true" : "false"; }

LogEntry Entry(LogEntryWhy why, LogLevel level, types::LogEntryWho who, LogEntryWhat what) {
  LogEntry e;
  e.Why = why;
  e.Level = level;
  e.Who = std::move(who);
  e.What = std::move(what);
  return e;
}

LogEntryWhat DeviceWhat(const types::Device& d) {
  return {{"deviceId", d.DeviceID}, {"ip", Or(d.IP)}};
}

const std::string* FirmwareStateToLog(const types::Device& b, const types::Device& a) {
  if (!a.FirmwareDeploy) return nullptr;
  const auto& fa = *a.FirmwareDeploy;
  if (!fa.State || !fa.FromVersion || !fa.ToVersion) return nullptr;
  if (b.FirmwareDeploy && b.FirmwareDeploy->State && *b.FirmwareDeploy->State == *fa.State) {
    return nullptr;
  }
  using S = types::FirmwareDeployState;
  const auto& s = *fa.State;
  if (s != S::kCompleted && s != S::kFailed && s != S::kRetry && s != S::kStarted) return nullptr;
  return &s;
}

void DeviceRules(int op, const types::Device& b, const types::Device& a,
                 std::vector<LogEntry>& out) {
  if (op == eventsource::kOperationNew) {
    out.push_back(Entry(kDeviceDiscovered, LogLevel::kInfo, SystemActor(), DeviceWhat(a)));
    return;
  }
  if (op != eventsource::kOperationUpdate) return;
  if (!b.PartOfSite() && a.PartOfSite()) {
    out.push_back(Entry(kDeviceAddedToSite, LogLevel::kInfo, SystemActor(), DeviceWhat(a)));
  }
  if (b.PartOfSite() && !a.PartOfSite()) {
    out.push_back(Entry(kDeviceRemovedFromSite, LogLevel::kInfo, SystemActor(), DeviceWhat(a)));
  }
  if (!a.PartOfSite()) return;
  if (b.NetworkStatus != a.NetworkStatus && a.NetworkStatus) {
    if (*a.NetworkStatus == types::NetworkStatus::kDisconnected) {
      out.push_back(Entry(kDeviceOffline, LogLevel::kWarning, SystemActor(), DeviceWhat(a)));
    } else if (*a.NetworkStatus == types::NetworkStatus::kReachable) {
      out.push_back(Entry(kDeviceOnline, LogLevel::kInfo, SystemActor(), DeviceWhat(a)));
    }
  }
  if (const std::string* state = FirmwareStateToLog(b, a)) {
    const auto& f = *a.FirmwareDeploy;
    auto what = DeviceWhat(a);
    what["state"] = *state;
    what["status"] = Or(f.Status);
    what["attempt"] = std::to_string(f.TryCount + 1);
    what["fromVersion"] = Or(f.FromVersion);
    what["toVersion"] = Or(f.ToVersion);
    what["buildStage"] = Or(f.BuildStage);
    what["hardwareId"] = Or(a.HardwareID);
    const auto level =
        *state == types::FirmwareDeployState::kFailed ? LogLevel::kWarning : LogLevel::kInfo;
    out.push_back(Entry(kFirmwareDeployStateChanged, level, SystemActor(), std::move(what)));
  }
  if (b.IP != a.IP) {
    out.push_back(Entry(kDeviceChangedIP, LogLevel::kInfo, SystemActor(),
                        {{"deviceId", a.DeviceID}, {"ipBefore", Or(b.IP)}, {"ipAfter", Or(a.IP)}}));
  }
  if (!b.ApplicationDeploys || !a.ApplicationDeploys) return;
  using S = types::ApplicationDeploymentState;
  for (const auto& app : *a.ApplicationDeploys) {
    const types::ApplicationDeployment* before = nullptr;
    for (const auto& old : *b.ApplicationDeploys) {
      if (old.ID == app.ID) {
        before = &old;
        break;
      }
    }
    if (!before) continue;
    std::optional<LogEntryWhy> why;
    if (app.State == S::kFailed && before->State != S::kFailed) why = kApplicationDeploymentFailed;
    if (app.State == S::kCompleted && before->State != S::kCompleted) {
      why = kApplicationDeploymentCompleted;
    }
    if (!why) continue;
    auto what = DeviceWhat(a);
    what["hardwareId"] = Or(a.HardwareID);
    what["appId"] = std::to_string(app.ID);
    what["appName"] = app.Name;
    what["fromVersion"] = Or(app.FromVersion);
    what["toVersion"] = app.ToVersion;
    const auto level = *why == kApplicationDeploymentFailed ? LogLevel::kWarning : LogLevel::kInfo;
    out.push_back(Entry(*why, level, SystemActor(), std::move(what)));
  }
}

void PolicyRules(int op, const types::Policy& b, const types::Policy& a,
                 std::vector<LogEntry>& out) {
  if (b.Hidden.value_or(false) || a.Hidden.value_or(false)) return;
  const types::Policy& named = op == eventsource::kOperationDelete ? b : a;
  auto what = [&named] {
    return LogEntryWhat{{"policyId", named.ID}, {"policyName", Or(named.Name)}};
  };
  auto add = [&out](LogEntryWhy why, LogEntryWhat w) {
    out.push_back(Entry(why, LogLevel::kInfo, NoActor(), std::move(w)));
  };
  if (op == eventsource::kOperationNew) return add(kPolicyCreated, what());
  if (op == eventsource::kOperationDelete) return add(kPolicyDeleted, what());
  const bool renamed = Or(b.Name) != Or(a.Name);
  if (renamed || !eventsource::Equal(b.Settings, a.Settings)) {
    auto w = what();
    if (renamed) {
      w["oldPolicyName"] = Or(b.Name);
      w["newPolicyName"] = Or(a.Name);
    }
    add(kPolicyChanged, std::move(w));
  }
  if (a.SiteConnection && !b.SiteConnection) add(kPolicyAppliedToSite, what());
  if (!a.SiteConnection && b.SiteConnection) add(kPolicyRemovedFromSite, what());
  if (eventsource::Equal(b.DeviceConnections, a.DeviceConnections)) return;
  const auto nb = b.DeviceConnections ? b.DeviceConnections->size() : 0;
  const auto na = a.DeviceConnections ? a.DeviceConnections->size() : 0;
  auto w = what();
  if (na < nb) {
    w["count"] = std::to_string(nb - na);
    return add(kPolicyRemovedFromDevices, std::move(w));
  }
  if (na > nb) {
    w["count"] = std::to_string(na - nb);
    add(kPolicyAddedToDevices, std::move(w));
  }
}

std::string RangeNames(const std::optional<std::vector<types::IPRanges>>& ranges) {
  std::string out;
  if (!ranges) return out;
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    if (i > 0) out += ';';
    out += (*ranges)[i].Name;
  }
  return out;
}

void SiteRules(int op, const types::Site& b, const types::Site& a, std::vector<LogEntry>& out) {
  if (op != eventsource::kOperationUpdate) return;
  auto add = [&out](LogEntryWhy why, LogLevel level, types::LogEntryWho who, LogEntryWhat w) {
    out.push_back(Entry(why, level, std::move(who), std::move(w)));
  };
  if (b.OrganizationID != a.OrganizationID && a.OrganizationID) {
    add(kSiteProvisioned, LogLevel::kInfo, NoActor(),
        {{"siteId", a.ID}, {"organizationId", *a.OrganizationID}});
  }
  if (b.Connected != a.Connected && a.Connected) {
    add(*a.Connected ? kUserConnectedSiteToCloud : kUserDisconnectedSiteFromCloud, LogLevel::kInfo,
        NoActor(), {{"siteId", a.ID}});
  }
  if (b.Comment != a.Comment || b.Name != a.Name ||
      b.AutoAddFoundDevices != a.AutoAddFoundDevices) {
    LogEntryWhat w{{"siteId", a.ID}};
    if (b.Comment != a.Comment) {
      w["oldComment"] = Or(b.Comment);
      w["newComment"] = Or(a.Comment);
    }
    if (b.Name != a.Name) {
      w["oldName"] = Or(b.Name);
      w["newName"] = Or(a.Name);
    }
    if (b.AutoAddFoundDevices != a.AutoAddFoundDevices) {
      w["oldAutoAddFoundDevices"] = Flag(b.AutoAddFoundDevices);
      w["newAutoAddFoundDevices"] = Flag(a.AutoAddFoundDevices);
    }
    add(kSiteConfigurationEdited, LogLevel::kInfo, NoActor(), std::move(w));
  }
  if (b.SiteVersion && a.SiteVersion && *b.SiteVersion != *a.SiteVersion) {
    add(kSiteControllerUpdateSucceeded, LogLevel::kInfo, SystemActor(),
        {{"oldVersion", *b.SiteVersion}, {"newVersion", *a.SiteVersion}});
  }
  if (b.MaxTotalDevicesReached != a.MaxTotalDevicesReached &&
      a.MaxTotalDevicesReached.value_or(false)) {
    add(kSiteMaxCountDiscoveredDevices, LogLevel::kError, SystemActor(), {});
  }
  if (!eventsource::Equal(b.IPRanges, a.IPRanges)) {
    add(kSiteScanRangesChanged, LogLevel::kInfo, NoActor(),
        {{"siteId", a.ID},
         {"oldScanRanges", RangeNames(b.IPRanges)},
         {"newScanRanges", RangeNames(a.IPRanges)}});
  }
  using RA = types::RemoteAccessStatus;
  if (b.RemoteAccessStatus != a.RemoteAccessStatus && b.RemoteAccessStatus &&
      a.RemoteAccessStatus) {
    if (*a.RemoteAccessStatus == RA::kDisabled) {
      add(kSiteRemoteAccessDisabled, LogLevel::kInfo, NoActor(), {});
    } else if (*b.RemoteAccessStatus == RA::kDisabled) {
      add(kSiteRemoteAccessEnabled, LogLevel::kInfo, NoActor(), {});
    }
  }
}

template <class T>
errors::Result<std::pair<const T*, const T*>> Values(const eventsource::Event& e) {
  const T* b = e.Before<T>();
  const T* a = e.After<T>();
  if (!b || !a) {
    return errors::Failf("could not decode {} change {}: its values are of another type",
                         e.EntityTypeName, e.IDString());
  }
  return std::pair{b, a};
}

template <class T, class Rules>
errors::Status Apply(const eventsource::Event& e, Rules rules, std::vector<LogEntry>& out) {
  auto v = Values<T>(e);
  if (!v) return errors::Fail(v.error());
  rules(e.EventOperation, *v->first, *v->second, out);
  return {};
}

}  // namespace

errors::Result<std::vector<LogEntry>> EntriesForChange(const eventsource::Event& e) {
  std::vector<LogEntry> out;
  errors::Status st;
  if (e.EntityTypeName == "Device") {
    st = Apply<types::Device>(e, DeviceRules, out);
  } else if (e.EntityTypeName == "Policy") {
    st = Apply<types::Policy>(e, PolicyRules, out);
  } else if (e.EntityTypeName == "Site") {
    st = Apply<types::Site>(e, SiteRules, out);
  }
  if (!st) return errors::Fail(st.error());
  for (auto& entry : out) {
    entry.EntityTypeName = e.EntityTypeName;
    entry.When = e.Timestamp.UTC();
  }
  return out;
}

LogEntry EntryForProxyChange(const httpproxy::ProxyEvent& e) {
  auto masked = [](const std::optional<std::string>& url) {
    return url ? text::MaskURLPassword(*url) : std::string();
  };
  LogEntry entry =
      Entry(kSiteProxyChanged, LogLevel::kInfo, NoActor(),
            {{"oldProxy", masked(e.OldProxyURL)}, {"newProxy", masked(e.NewProxyURL)}});
  entry.EntityTypeName = "httpproxy";
  entry.When = e.Timestamp.UTC();
  return entry;
}

}  // namespace systemlog
