/*
 * Answers questions about a device record from the fields it holds: its status, address,
 * applications, firmware and the times at which work on it may run. An absent field has a defined
 * result, so a partly filled record can be asked too. Larger answers build on smaller ones: access
 * needs site, network and credentials, the log text uses the base URI, and the next window opening
 * is found by asking IsActive hour by hour.
 */
#include "types/device.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>

#include "base/base64/base64.h"
#include "base/utils/version.h"

namespace types {
namespace {

struct TrackPrefix {
  const char* prefix;
  const char* track;
};
// Searched in order, first prefix wins; "10.12" has no trailing point on purpose.
constexpr std::array<TrackPrefix, 3> kTrackPrefixes = {{
    {"8.40.", "TARN OS LTS 2018"},
    {"9.80.", "TARN OS LTS 2020"},
    {"10.12", "TARN OS LTS 2022"},
}};

// The hour in the time's own zone.
int HourOf(const timeutil::Time& t) { return t.Fields().hour; }

// Whole weeks from start to t, truncated toward zero.
std::int64_t WeeksSince(const timeutil::Time& start, const timeutil::Time& t) {
  // Integer division: 7.5 days after start is 180 h / 168 h = 1, and 3 days before it is -72 / 168
  // = 0, so times shortly before start count as week 0 too.
  return (t - start) / std::chrono::hours(168);
}

bool WeekdayListed(const std::vector<Weekday>& days, const timeutil::Time& t) {
  if (days.empty()) return true;
  const auto wd = static_cast<std::int64_t>(t.Fields().weekday);
  for (Weekday d : days) {
    if (static_cast<std::int64_t>(d) == wd) return true;
  }
  return false;
}

// Longer than the period of any valid window (at most four weeks, plus the double-length
// week 0 around StartDate).
constexpr int kMaxSearchHours = 6 * 168;

}  // namespace

std::string String(DeviceStatus s) {
  switch (s) {
    case DeviceStatus::kDisconnected:
      return "DISCONNECTED";
    case DeviceStatus::kUnknown:
      return "UNKNOWN";
    case DeviceStatus::kNoRootCredentials:
      return "NO_ROOT_CREDENTIALS";
    case DeviceStatus::kNoCredentials:
      return "NO_CREDENTIALS";
    case DeviceStatus::kOK:
      return "OK";
  }
  return "UNKNOWN";
}

bool InstalledAppCanBePubliclyExposed(std::string_view name) {
  return name != kSceneProviderApplication;
}

std::string InstalledApplication::String() const {
  return fmt::format("{} ({})", NiceName.empty() ? Name : NiceName, ID);
}

std::string DesiredApplication::String() const {
  return fmt::format("{{ID:{} Name:{} Version:{} URLToBin:{} APIKeyToBin:{} Hash:{}}}", ID, Name,
                     Version, URLToBin, APIKeyToBin.empty() ? "" : "***", Hash);
}

std::string ApplicationDeployment::String() const { return fmt::format("{} ({})", Name, ID); }

WarrantyState Warranty::FallbackState() const {
  if (NoData()) return WarrantyState::kPending;
  if (completeData()) return WarrantyState::kSuccess;
  return WarrantyState::kErrorIncompleteInformation;
}

WarrantyState Warranty::AppropriateState() const {
  if (NoData()) return WarrantyState::kErrorNoInformation;
  if (completeData()) return WarrantyState::kSuccess;
  return WarrantyState::kErrorIncompleteInformation;
}

// ---- maintenance window ----

bool MaintenanceWindow::IsActive(std::optional<timeutil::Time> at) const {
  if (ASAP) return true;
  const timeutil::Time t = at ? *at : timeutil::Time::Now().UTC();
  // A full day needs no hour test. With StartHour 8 the end below would be (8 + 24) % 24 = 8, the
  // same as for a duration of 0, and the window would never open.
  if (Duration < 24) {
    const std::int64_t h = HourOf(t);
    const std::int64_t e = (StartHour + Duration) % 24;
    // The end hour is exclusive. StartHour 22 with Duration 4 ends at 26 % 24 = 2, below the
    // start, so the window wraps past midnight and takes hours 22, 23, 0 and 1.
    const bool in = e >= StartHour ? (h >= StartHour && h < e) : (h >= StartHour || h < e);
    if (!in) return false;
  }
  // An interval below 1 is invalid; counting it as 1 keeps the modulo defined.
  const std::int64_t interval = WeekInterval < 1 ? 1 : WeekInterval;
  // Before StartDate the remainder is zero or negative, so the test is for non-zero, not for
  // positive. With an interval of 2, weeks 0 and 2 pass, weeks -1 and 1 do not.
  if (WeeksSince(StartDate, t) % interval != 0) return false;
  return WeekdayListed(Weekdays, t);
}

std::optional<timeutil::Time> MaintenanceWindow::GetNextOccurrence(
    std::optional<timeutil::Time> at) const {
  if (ASAP) return std::nullopt;
  timeutil::Time t = at ? *at : timeutil::Time::Now().UTC();
  // Bounded: a window open at every hour never closes, one with no valid day never opens.
  int steps = 0;
  // Leaves the current opening first, so a time inside the window yields the following one. With
  // StartHour 22 and Duration 4, a search from 23:00 on day 2 leaves it at 02:00 on day 3.
  while (IsActive(t)) {
    if (++steps > kMaxSearchHours) return std::nullopt;
    t = t.Add(std::chrono::hours(1));
  }
  steps = 0;
  while (!IsActive(t)) {
    if (++steps > kMaxSearchHours) return std::nullopt;
    t = t.Add(std::chrono::hours(1));
  }
  // Steps keep the minutes of the starting time, so from 10:30 a window of StartHour 22 is met at
  // 22:30; rebuilding from the day and StartHour gives 22:00.
  const auto c = t.Fields();
  return timeutil::Time::Date(c.year, c.month, c.day, static_cast<int>(StartHour));
}

errors::Status MaintenanceWindow::Validate() const {
  // ASAP windows pass whatever the other fields hold, since IsActive ignores them then. Otherwise
  // the first failed check decides the message.
  if (ASAP) return {};
  if (WeekInterval < 1 || WeekInterval > 4) {
    return errors::Failf("invalid weekly interval ({}) must be 1-4", WeekInterval);
  }
  if (StartHour < 0 || StartHour > 24) return errors::Fail("start hour must be between 0 and 24");
  if (Duration < 1 || Duration > 24) return errors::Fail("duration must be between 1 and 24");
  return {};
}

// ---- device ----

bool Device::IsReachable() const { return NetworkStatus == types::NetworkStatus::kReachable; }

bool Device::IsAccessOk() const { return PartOfSite() && IsReachable() && CredentialsStatusOK(); }

bool Device::HTTPSSupported() const { return HTTPSStatus == types::HTTPSStatus::kSupported; }
bool Device::HTTPSNotSupported() const { return HTTPSStatus == types::HTTPSStatus::kNotSupported; }
bool Device::HTTPSUnknown() const {
  return !HTTPSStatus || *HTTPSStatus == types::HTTPSStatus::kUnknown;
}

// The order of the tests is the rule: the network state comes before credentials, and a root
// password that is not set wins over working credentials. A network value without an enumerator,
// such as 2, reads as unknown.
DeviceStatus Device::Status() const {
  if (!NetworkStatus) return DeviceStatus::kUnknown;
  if (*NetworkStatus == types::NetworkStatus::kDisconnected) return DeviceStatus::kDisconnected;
  if (*NetworkStatus != types::NetworkStatus::kReachable) return DeviceStatus::kUnknown;
  if (IsRootPasswordNotSet.value_or(false)) return DeviceStatus::kNoRootCredentials;
  if (CredentialsStatus.value_or(false)) return DeviceStatus::kOK;
  return DeviceStatus::kNoCredentials;
}

std::string Device::BaseURI() const {
  const std::string ip = IP.value_or("");
  const char* scheme = "https";
  std::optional<std::int64_t> port;
  // Only a status of not supported selects http; absent or unknown stays with https, and HTTPPort
  // is then ignored. Unknown with HTTPPort 80 and HTTPSPort 8443 gives https with port 8443.
  if (HTTPSNotSupported()) {
    scheme = "http";
    if (HTTPPort && *HTTPPort != 80) port = HTTPPort;
  } else if (HTTPSPort && *HTTPSPort != 443) {
    port = HTTPSPort;
  }
  // An IPv6 address is bracketed with or without a port: "https://fe80::1/" is no URL.
  const bool v6 = ip.find(':') != std::string::npos;
  std::string host = v6 ? "[" + ip + "]" : ip;
  if (port) host += fmt::format(":{}", *port);
  return fmt::format("{}://{}/", scheme, host);
}

std::string Device::String() const {
  if (!IP) return DeviceID;
  return DeviceID + " " + BaseURI();
}

bool Device::Localhost() const {
  if (!IP) return false;
  std::array<std::uint8_t, 16> buf{};
  // inet_pton takes numeric addresses and resolves no names, so "localhost" fails both parses and
  // yields false. IPv4 addresses starting with 127 are all loopback, hence the test of one byte.
  if (inet_pton(AF_INET, IP->c_str(), buf.data()) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, IP->c_str(), buf.data()) != 1) return false;
  static constexpr std::array<std::uint8_t, 12> kV4Mapped = {0, 0, 0, 0, 0,    0,
                                                             0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address in IPv6 mapped form is ten zero bytes, two 0xff bytes and then the four IPv4
  // bytes, so byte 12 is the first of those.
  if (std::memcmp(buf.data(), kV4Mapped.data(), kV4Mapped.size()) == 0) return buf[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return buf == kLoopback;
}

std::optional<std::string> Device::SnapshotString() const {
  if (!Snapshot) return std::nullopt;
  return base64::Encode(*Snapshot);
}

// With duplicate IDs the first entry is returned. The pointer leads into the vector and becomes
// invalid when the list is reallocated or the record is destroyed.
types::InstalledApplication* Device::InstalledApplication(std::int64_t id) {
  if (!InstalledApplications) return nullptr;
  for (auto& a : *InstalledApplications) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

const types::InstalledApplication* Device::InstalledApplication(std::int64_t id) const {
  return const_cast<Device*>(this)->InstalledApplication(id);
}

bool Device::IsDULOInstalled(std::int64_t id) const { return InstalledApplication(id) != nullptr; }

bool Device::IsDULOInstallable(std::int64_t id) const {
  if (!DesiredApplications) return false;
  for (const auto& a : *DesiredApplications) {
    if (a.ID == id) return true;
  }
  return false;
}

bool Device::AppIsSelected(std::int64_t id) const {
  if (!SelectedApplications) return false;
  for (const auto& a : *SelectedApplications) {
    if (a.ID == id) return true;
  }
  return false;
}

std::int64_t Device::GetApplicationDeployIndex(std::int64_t id) const {
  if (!ApplicationDeploys) return -1;
  for (std::size_t i = 0; i < ApplicationDeploys->size(); ++i) {
    if ((*ApplicationDeploys)[i].ID == id) return static_cast<std::int64_t>(i);
  }
  return -1;
}

std::optional<types::ApplicationDeployment> Device::ApplicationDeployment(std::int64_t id) const {
  const std::int64_t i = GetApplicationDeployIndex(id);
  if (i < 0) return std::nullopt;
  // A non-negative index proves that the list is present and i is in range. The caller gets a
  // copy, so changing it leaves the record as it was.
  return (*ApplicationDeploys)[static_cast<std::size_t>(i)];
}

std::string Device::MajorHardwareID() const {
  if (!HardwareID) return "";
  return HardwareID->substr(0, HardwareID->find('.'));
}

bool Device::HasDesiredFirmware() const {
  return DesiredFirmware && DesiredFirmware->Version && !DesiredFirmware->Version->empty();
}

bool Device::HasSelectedFirmware() const {
  return Firmware && Firmware->Selected && !Firmware->Selected->Version.empty();
}

bool Device::HasOngoingFirmwareDeploy() const {
  return FirmwareDeploy && FirmwareDeploy->IsOngoing();
}

std::string Device::GetCurrentFirmwareTrack() const {
  const std::string v = FirmwareVersion.value_or("");
  // The version check comes first, so a text that merely begins like a listed version gets no
  // track.
  if (!utils::IsSemanticVersion(v)) return "";
  for (const auto& p : kTrackPrefixes) {
    if (v.starts_with(p.prefix)) return p.track;
  }
  return "";
}

FirmwareDeploymentType Device::AppropriateFirmwareDeploymentType(bool is_rollback,
                                                                 bool is_downgrade) {
  // Rollback is tested first and wins when both flags are set.
  if (is_rollback) return FirmwareDeploymentType::kRollback;
  if (is_downgrade) return FirmwareDeploymentType::kDowngrade;
  return FirmwareDeploymentType::kUpgrade;
}

}  // namespace types
