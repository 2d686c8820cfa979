/*
 * Answers questions about policies and devices: which settings are present, whether a schedule
 * covers a moment, which firmware a device should get, and what row represents one device's
 * connection. Connections start in NewDevicePolicyConnection, change in SetStatusCanceled and are
 * copied into rows by ToSendingEntity. ShouldDeployFirmware builds on FirmwareVersionToBeDeployed,
 * where an empty string means nothing to deploy. Neither looks at the schedule, so a caller that
 * needs both must test ActiveAtTime as well.
 */
#include "types/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/mp11/algorithm.hpp>
#include <chrono>

namespace types {

std::vector<TarnSettingsEnum> TarnSettings::ActiveSettings() const {
  std::vector<TarnSettingsEnum> out;
  using Members = boost::describe::describe_members<TarnSettings, boost::describe::mod_public>;
  // Walks the BOOST_DESCRIBE_STRUCT list, so a field missing from that list is never reported.
  // Presence alone counts: Ftp set to false is still listed.
  boost::mp11::mp_for_each<Members>([&](auto d) {
    if ((this->*decltype(d)::pointer).has_value()) out.emplace_back(decltype(d)::name);
  });
  return out;
}

bool IntervalSchedule::ActiveAtTime(const timeutil::Time& t) const {
  const auto day = t.Fields();
  const auto start = timeutil::Time::Date(
      day.year, day.month, day.day, static_cast<int>(Start.Hour), static_cast<int>(Start.Minute));
  const auto end = timeutil::Time::Date(day.year, day.month, day.day, static_cast<int>(End.Hour),
                                        static_cast<int>(End.Minute));
  // Dropping the fraction keeps the end inclusive: 02:00:00.9 becomes 02:00:00 and still matches
  // an end of 02:00.
  const timeutil::Time at = t.Truncate(std::chrono::seconds(1));
  if (WeekInterval >= 2) {
    // Whole weeks, truncated: with StartDate 1 January and interval 2, noon on 10 January is 9.5
    // days in, week 1, so inactive; 17 January is week 2 and passes.
    const std::int64_t weeks = (at - StartDate) / std::chrono::hours(168);
    if (weeks % WeekInterval != 0) return false;
  }
  if (!Weekdays.empty()) {
    const auto wd = static_cast<std::int64_t>(day.weekday);
    if (std::none_of(Weekdays.begin(), Weekdays.end(),
                     [&](Weekday d) { return static_cast<std::int64_t>(d) == wd; })) {
      return false;
    }
  }
  // A span over midnight is two pieces of the day: for 22:00-02:00, 23:30 passes the first test
  // and 01:00 the second, while 12:00 fails both.
  if (end < start) return at >= start || at <= end;
  return at >= start && at <= end;
}

bool ActiveAtTime(const std::optional<IntervalSchedule>& s, const timeutil::Time& t) {
  return !s || s->ActiveAtTime(t);
}

std::string String(PolicyStatus s) {
  switch (s) {
    case PolicyStatus::kPending:
      return "PolicyStatusPending";
    case PolicyStatus::kUnsatisfied:
      return "PolicyStatusUnsatisfied";
    case PolicyStatus::kAppliedWithError:
      return "PolicyStatusAppliedWithError";
    case PolicyStatus::kApplied:
      return "PolicyStatusApplied";
    case PolicyStatus::kApplying:
      return "PolicyStatusApplying";
    case PolicyStatus::kCanceled:
      return "PolicyStatusCanceled";
    case PolicyStatus::kChecking:
      break;
  }
  return "PolicyStatusInvalid";
}

DevicePolicyConnection NewDevicePolicyConnection(const std::string& device_id) {
  DevicePolicyConnection c;
  c.DeviceID = device_id;
  c.Status = PolicyStatus::kPending;
  c.StatusChanged = timeutil::Time::Now().UTC();
  return c;
}

void DevicePolicyConnection::SetStatusCanceled() {
  Status = PolicyStatus::kCanceled;
  StatusChanged = timeutil::Time::Now().UTC();
  StatusText.clear();
}

DevicePolicyConnectionSending DevicePolicyConnection::ToSendingEntity(
    const std::string& policy_id, bool removed_from_policy) const {
  DevicePolicyConnectionSending s;
  s.ID = policy_id + "_" + DeviceID;
  s.Version = 0;
  s.DeviceID = DeviceID;
  s.Status = Status;
  s.DetailedStatus = DetailedStatus;
  s.StatusText = StatusText;
  // Copied as an optional, so it stays absent if the connection has no time.
  s.StatusChanged = StatusChanged;
  s.RemovedFromPolicy = removed_from_policy;
  return s;
}

errors::Status PolicyTarget::Validate() const {
  if (!DULO && !Firmware) return errors::Fail("no valid policy target(s)");
  return {};
}

std::string Policy::String() const { return fmt::format("{} ({})", Name.value_or(""), ID); }

bool Policy::HasAllTags(const std::vector<std::string>& tags) const {
  for (const auto& want : tags) {
    if (!Tags || std::find(Tags->begin(), Tags->end(), want) == Tags->end()) return false;
  }
  return true;
}

std::int64_t Policy::NbrConnectedDevices() const {
  return DeviceConnections ? static_cast<std::int64_t>(DeviceConnections->size()) : 0;
}

bool Policy::IsAsapScheduled() const {
  if (Manual.value_or(false) || !IntervalSchedule) return false;
  const auto& s = *IntervalSchedule;
  return s.Start.Hour == 0 && s.Start.Minute == 0 && s.End.Hour == 23 && s.End.Minute == 59;
}

bool Policy::HasKvxCompatibleSettings() const { return !Settings || !Settings->RootPassword; }

std::string Device::FirmwareVersionToBeDeployed(const Policy& p) const {
  if (!p.Settings || !p.Settings->FirmwareDeploy) return "";
  if (p.Manual.value_or(false)) {
    // The check comes first because both Firmware and Selected are dereferenced after it.
    return HasSelectedFirmware() ? Firmware->Selected->Version : "";
  }
  return DesiredFirmware ? DesiredFirmware->Version.value_or("") : "";
}

bool Device::ShouldDeployFirmware(const Policy& p) const {
  const std::string v = FirmwareVersionToBeDeployed(p);
  // A difference is enough, the version need not be newer: 10.12.1 installed and 9.80.3 wanted
  // gives true.
  return !v.empty() && v != FirmwareVersion.value_or("");
}

}  // namespace types
