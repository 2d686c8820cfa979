/*
 * Turns stored device records into the values the GraphQL API returns, and parses comma-separated
 * text into a list of local addresses. newGQLDeviceInterface picks the device kind from the
 * record's type; both kinds are filled by FillCommon, and the TARN path then runs the smaller
 * converters for warranty, firmware, applications and remote access. Those converters meet missing
 * or unfamiliar input with an unset field, an empty string or a ConversionError, and
 * NewGQLDeviceInterfaces catches that error per device. When policies are asked for,
 * connectedPolicy shares converted ones through policies_, the Resolver member that changes here.
 */
#include <fmt/format.h>

#include <charconv>

#include "api/devicemanagement/convert.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace devicemanagement {
namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece, so
// the result has at least one element and pieces[0] is valid for callers. The pieces are views
// into s and must not outlive its buffer.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t i = s.find(sep, start);
    out.push_back(
        s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// Stands in for a missing DeviceType, both when the kind is chosen and when the field is filled,
// so a record without a type is treated as this kind.
constexpr std::string_view kDefaultDeviceType = "TARN";

// Non-owning: the connection lives inside the device it points back at.
template <class T>
std::shared_ptr<const T> BackReference(const T* enclosing) {
  // Aliasing an empty shared_ptr gives a non-null pointer with no control block. An owning pointer
  // here would make the device hold itself through its own connections and never be freed.
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), enclosing);
}

// A template so that both device structs can share one mapping. DeviceType is left to the callers
// because it differs between them.
template <class D>
void FillCommon(D& out, const types::DeviceWithModel& d) {
  out.ID = d.DeviceID;
  out.Name = d.SSDPFriendlyName;
  out.BonjourName = d.BonjourFriendlyName;
  // The record's own Name goes to Moniker; the API's Name was taken from the SSDP friendly name
  // above.
  out.Moniker = d.Name;
  out.Comment = d.Comment;
  // The serial is the device ID again, so ID and Serial hold the same value.
  out.Serial = d.DeviceID;
  out.Address = d.IP.value_or("");
  out.Manufacturer = d.Manufacturer;
  out.ModelName = d.ModelName;
  out.ModelNumber = d.ModelNumber;
  out.ModelDescription = d.ModelDescription;
  out.PresentationURL = d.PresentationURL.value_or("");
  out.Hostname = d.Hostname;
  out.FirmwareVersion = d.FirmwareVersion;
  out.IsPartOfSite = d.IsPartOfSite.value_or(false);
  out.IPViaDHCP = d.IPViaDHCP;
  // Just kReachable counts as present; a device in another network state reads as absent.
  out.Present = d.NetworkStatus == types::NetworkStatus::kReachable;
  out.IsManaged = false;
  out.CredentialsStatus = d.CredentialsStatus;
  // A missing measurement becomes 0 and then looks the same as a measured loss of zero.
  out.DailyNetworkLoss = d.DailyNetworkLoss.value_or(0);
  out.Status = newGQLDeviceStatus(d);
}

// The two Will flags depend on the target device as well as on the firmware: the factory-default
// answer needs both its active and inactive versions, the rollback answer just the inactive one. A
// result is therefore valid for d alone.
SelectableFirmware ToSelectable(const types::SelectableFirmware& f,
                                const types::DeviceWithModel& d) {
  return SelectableFirmware{
      .Version = f.Version,
      .Track = f.Track,
      .Category = f.Category,
      .WillFactoryDefault = f.WillFactoryDefault(d.FirmwareVersion, d.InactiveFirmwareVersion),
      .FirmwareID = f.FirmwareID,
      .WillRollback = f.WillRollback(d.InactiveFirmwareVersion)};
}

}  // namespace

std::string newGQLDeviceStatus(const types::Device& device) {
  return types::String(device.Status());
}

std::string newGQLHTTPSStatus(const std::optional<types::HTTPSStatus>& status) {
  // A missing status is folded into kUnknown, so both are reported as "UNKNOWN".
  switch (status.value_or(types::HTTPSStatus::kUnknown)) {
    case types::HTTPSStatus::kUnknown:
      return "UNKNOWN";
    case types::HTTPSStatus::kNotSupported:
      return "NOT_SUPPORTED";
    case types::HTTPSStatus::kSupported:
      return "SUPPORTED";
  }
  // Reached when the stored number matches no enumerator. The dereference is valid because an
  // empty optional became kUnknown and has already returned.
  throw ConversionError(fmt::format("Unknown value in converter newGQLHTTPSStatus: {}",
                                    static_cast<std::int64_t>(*status)));
}

DeviceRemoteAccessStatusAndConfiguration newGQLDeviceRemoteAccessStatus(
    const std::optional<types::DeviceRemoteAccessStatusAndConfig>& status) {
  DeviceRemoteAccessStatusAndConfiguration out;
  // Without a record the default-constructed value is returned, with no status text or key filled
  // in.
  if (!status) return out;
  switch (status->Status) {
    case types::RemoteAccessStatus::kDisabled:
      out.Status = "DISABLED";
      break;
    case types::RemoteAccessStatus::kEnabledOffline:
      out.Status = "ENABLED_OFFLINE";
      break;
    case types::RemoteAccessStatus::kEnabledOnline:
      out.Status = "ENABLED_ONLINE";
      break;
    // An unfamiliar status becomes an empty string instead of an exception, so the rest of the
    // device is still converted.
    default:
      out.Status = "";
      break;
  }
  out.PubKey = status->PubKey;
  // A record without a signalling server or permissions shows them as null.
  if (status->SignalingServer)
    out.SignalingServer =
        SignalingServerPayload{status->SignalingServer->URL, status->SignalingServer->FingerPrint};
  if (status->AccessPermissions) {
    // Collects the granted permissions in the fixed order audio, video, HTTP tunnelling. With
    // audio and tunnelling granted the result is "AUDIO", "HTTP_TUNNELING".
    std::vector<std::string> p;
    if (status->AccessPermissions->Audio) p.emplace_back("AUDIO");
    if (status->AccessPermissions->Video) p.emplace_back("VIDEO");
    if (status->AccessPermissions->HTTPTunneling) p.emplace_back("HTTP_TUNNELING");
    // When none is granted the field stays unset, so a record with all three off looks the same as
    // one without permissions.
    if (!p.empty()) out.AccessPermissions = std::move(p);
  }
  return out;
}

// kNotDetermined has no text here and ends in the exception, so callers must replace it first, as
// newGQLWarranty does.
std::string newGQLWarrantyState(types::WarrantyState state) {
  switch (state) {
    case types::WarrantyState::kPending:
      return "PENDING";
    case types::WarrantyState::kSuccess:
      return "SUCCESS";
    case types::WarrantyState::kErrorIncompleteInformation:
      return "ERROR_INCOMPLETE_INFO";
    case types::WarrantyState::kErrorNoAccess:
      return "ERROR_NO_ACCESS";
    case types::WarrantyState::kErrorNoInformation:
      return "ERROR_NO_INFO";
    default:
      break;
  }
  throw ConversionError(fmt::format("unknown WarrantyState {}", static_cast<std::int64_t>(state)));
}

// The warranty and the end-of-support data come from separate parts of the record, so either can
// be filled while the other stays unset.
Warranty newGQLWarranty(const types::DeviceWithModel& device) {
  Warranty out;
  if (device.Warranty) {
    const auto& w = *device.Warranty;
    // An undetermined state is swapped for the record's fallback before conversion, because
    // newGQLWarrantyState throws on kNotDetermined.
    auto state = w.State == types::WarrantyState::kNotDetermined ? w.FallbackState() : w.State;
    out.State = newGQLWarrantyState(state);
    // Empty dates and a year count of 0 mean "not known" in the record and are left unset, so they
    // don't appear as real values.
    if (!w.WarrantyStartDate.empty()) out.WarrantyStartDate = w.WarrantyStartDate;
    if (!w.WarrantyDate.empty()) out.WarrantyDate = w.WarrantyDate;
    if (w.WarrantyYears != 0) out.WarrantyYears = w.WarrantyYears;
  }
  if (device.ModelInfoBySalesUnit) {
    out.EndOfSupport = device.ModelInfoBySalesUnit->EndOfSupport;
    out.EndOfLife = device.ModelInfoBySalesUnit->EndOfLife;
  }
  return out;
}

std::optional<FirmwareInformation> newGQLFirmwareInformation(
    const std::optional<types::FirmwareInformation>& info) {
  // Missing information stays missing; returning a default-constructed value would show a device
  // with nothing known as having firmware facts.
  if (!info) return std::nullopt;
  FirmwareInformation out;
  out.IsLatest = info->IsLatest;
  out.LatestVersion = info->LatestVersion;
  out.IsUnknown = info->IsUnknown;
  if (info->Track)
    out.Track = FirmwareTrack{info->Track->Name, info->Track->IsLatest, info->Track->LatestVersion};
  return out;
}

std::string newGQLApplicationState(std::string_view status) {
  // Idle and running are merged into "Running"; a status other than these or stopped gives an
  // empty string.
  if (status == types::ApplicationStatus::kIdle || status == types::ApplicationStatus::kRunning)
    return "Running";
  if (status == types::ApplicationStatus::kStopped) return "Stopped";
  return "";
}

std::vector<InstalledApplication> newGQLInstalledApplications(
    const std::optional<std::vector<types::InstalledApplication>>& apps) {
  std::vector<InstalledApplication> out;
  if (!apps) return out;
  for (const auto& a : *apps) {
    // The scene provider application is hidden from the list, so the result can be shorter than
    // the record's list.
    if (a.Name == types::kSceneProviderApplication) continue;
    out.push_back({.AppID = a.ID,
                   .Name = a.Name,
                   .NiceName = a.NiceName,
                   .Version = a.Version,
                   .Status = newGQLApplicationState(a.Status),
                   .ConfigurationPage = a.ConfigurationPage,
                   .OperationsBlocked = a.OperationsBlocked});
  }
  return out;
}

std::vector<DesiredApplication> newGQLDesiredApplications(
    const std::optional<std::vector<types::DesiredApplication>>& apps) {
  std::vector<DesiredApplication> out;
  // A missing list and an empty one both give an empty result.
  if (apps)
    for (const auto& a : *apps) out.push_back({a.ID, a.Version});
  return out;
}

// An unfamiliar state gives an empty string, so one odd deployment doesn't fail the conversion of
// its device.
std::string newGQLApplicationDeployState(std::string_view state) {
  if (state == types::ApplicationDeploymentState::kPending) return "PENDING";
  if (state == types::ApplicationDeploymentState::kOngoing) return "Ongoing";
  if (state == types::ApplicationDeploymentState::kCompleted) return "Completed";
  if (state == types::ApplicationDeploymentState::kFailed) return "Failed";
  return "";
}

std::vector<ApplicationDeploy> newGQLApplicationDeployments(
    const std::optional<std::vector<types::ApplicationDeployment>>& deploys) {
  std::vector<ApplicationDeploy> out;
  if (!deploys) return out;
  for (const auto& d : *deploys) {
    // A deployment without a change time is dropped and logged; the others in the list are still
    // returned.
    if (d.StateChanged.IsZero()) {
      logging::Warnf("application deployment {} has no state change time; left out", d.String());
      continue;
    }
    out.push_back({.AppID = d.ID,
                   .FromVersion = d.FromVersion,
                   .ToVersion = d.ToVersion,
                   .State = newGQLApplicationDeployState(d.State),
                   .StateChanged = d.StateChanged,
                   .Status = d.Status});
  }
  return out;
}

std::string newGQLFirmwareDeployState(const std::optional<types::FirmwareDeployState>& state) {
  // A deployment with no recorded state is reported as already started, not as unknown.
  if (!state) return "Started";
  // Holds addresses of the state constants, so building the table copies no state. The loop below
  // dereferences them and compares by value, not by identity.
  static const std::pair<const types::FirmwareDeployState*, const char*> kStates[] = {
      {&types::FirmwareDeployState::kPending, "Pending"},
      {&types::FirmwareDeployState::kStarted, "Started"},
      {&types::FirmwareDeployState::kSending, "Sending"},
      {&types::FirmwareDeployState::kWaitForOnline, "WaitForOnline"},
      {&types::FirmwareDeployState::kFailed, "Failed"},
      {&types::FirmwareDeployState::kRetry, "Retry"},
      {&types::FirmwareDeployState::kCanceled, "Canceled"},
      {&types::FirmwareDeployState::kCompleted, "Completed"},
  };
  for (const auto& [record, api] : kStates)
    if (*state == *record) return api;
  return "";
}

std::optional<std::string> newGQLFirmwareDeployStatusCategory(
    const std::optional<types::FirmwareDeployStatusCategory>& category) {
  // Three outcomes: no category gives null, one of the three listed categories gives its own text,
  // and another category gives an empty string.
  if (!category) return std::nullopt;
  if (*category == types::FirmwareDeployStatusCategory::kNotRetrieved ||
      *category == types::FirmwareDeployStatusCategory::kNotDelivered ||
      *category == types::FirmwareDeployStatusCategory::kNotApplied)
    return std::string(*category);
  return std::string();
}

std::optional<FirmwareDeploy> newGQLFirmwareDeploy(
    const std::optional<types::FirmwareDeploy>& deploy) {
  if (!deploy) return std::nullopt;
  // The API value carries a change time, so a deployment lacking one is shown as no deployment at
  // all, and the loss is logged.
  if (!deploy->StateChanged || deploy->StateChanged->IsZero()) {
    logging::Warnf("firmware deployment from {} to {} has no state change time; shown as none",
                   deploy->FromVersion.value_or(""), deploy->ToVersion.value_or(""));
    return std::nullopt;
  }
  return FirmwareDeploy{
      .FromVersion = deploy->FromVersion.value_or(""),
      .ToVersion = deploy->ToVersion.value_or(""),
      .State = newGQLFirmwareDeployState(deploy->State),
      .StateChanged = *deploy->StateChanged,
      .Status = deploy->Status,
      .StatusCategory = newGQLFirmwareDeployStatusCategory(deploy->StatusCategory)};
}

// Gathers the selected firmware, the choices on offer, the rollback candidate and the policy rule
// for one device. A device without a model gives null whatever else is known. skipOlder and rule
// are handed on to the record, which decides what is selectable.
std::optional<Firmware> NewGQLFirmware(const std::optional<types::Policy>& firmwarePolicy,
                                       bool skipOlder, const types::RecommendedFirmwareRule& rule,
                                       const types::DeviceWithModel& device) {
  if (!device.Model) return std::nullopt;
  Firmware out;
  if (device.Firmware && device.Firmware->Selected)
    out.Selected = ToSelectable(*device.Firmware->Selected, device);
  // With no known current version the list stays empty, and so does the rollback candidate derived
  // from it.
  if (device.FirmwareVersion)
    for (const auto& f : device.SelectableFirmwareForDevice(true, skipOlder, rule))
      out.Selectable.push_back(ToSelectable(f, device));
  // Copies the entry instead of pointing into the list. If several entries would roll back, the
  // last one is kept.
  for (const auto& s : out.Selectable)
    if (s.WillRollback) out.RollbackSelectable = s;
  if (firmwarePolicy && firmwarePolicy->Settings && firmwarePolicy->Settings->FirmwareDeploy) {
    // Reads through three optionals, hence the chained test above. HasSelectableFirmware follows
    // from the rule alone and doesn't look at whether the list just built has entries.
    const auto& r = firmwarePolicy->Settings->FirmwareDeploy->FirmwarePolicyRule;
    out.Policy =
        FirmwarePolicy{.Rule = r,
                       .DisplayName = r.DisplayName(),
                       .HasSelectableFirmware = r == types::FirmwarePolicyType::kQivrRecommended};
  }
  if (device.Firmware) {
    out.HasAvailableRecommendedUpgrade = device.Firmware->HasAvailableRecommendedUpgrade;
    out.LastUpgradeAt = device.Firmware->LastUpgradeAt;
    // The record knows it; the API field would otherwise always read false.
    out.IsUnsupported = device.Firmware->IsUnsupported;
  }
  return out;
}

LocalIPList MakeLocalIPList(const config::FileConfig& fileConfig, std::string_view addresses) {
  const std::int64_t defaultPort = fileConfig.GetPorts().HTTPDiscovery;
  LocalIPList out;
  for (std::string_view part : Split(addresses, ',')) {
    auto pieces = Split(part, ':');
    // More than one colon can't be read as host and port. An IPv6 address such as "fe80::1" splits
    // into "fe80", "" and "1" and is skipped without a log line.
    if (pieces.size() >= 3) continue;
    std::string host(text::TrimSpace(pieces[0]));
    if (host.empty()) continue;
    std::int64_t port = defaultPort;
    if (pieces.size() == 2) {
      std::string_view p = pieces[1];
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      // from_chars stops at the first character that isn't part of the number, so the end check is
      // what rejects "80x". The host is trimmed but the port is not, so "80 " is rejected too.
      // Numbers too large for v are caught through ec.
      if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
        logging::Warnf(
            "Could not parse port from address ({}), got error {}. Using default port {}.", part,
            fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", p), defaultPort);
      } else if (v < 1 || v > 65535) {
        // Text such as "0", "-1" or "70000" parses as a number but isn't a usable port. The
        // address is kept and gets the default.
        logging::Warnf("Invalid port {}. Using default port {}.", v, defaultPort);
      } else {
        port = v;
      }
    }
    out.Items.push_back({std::move(host), port});
  }
  // Counts the entries kept, not the items in the input text.
  out.Count = static_cast<std::int64_t>(out.Items.size());
  return out;
}

// Fills just the fields shared by both kinds; nothing else from the record is carried over for
// this type.
std::shared_ptr<const OnvifDevice> Resolver::newGQLOnvifDevice(
    const types::DeviceWithModel& device) const {
  auto out = std::make_shared<OnvifDevice>();
  FillCommon(*out, device);
  out->DeviceType = "ONVIF";
  return out;
}

// Builds the full device. The policy connections and the Firmware block are filled just when
// withPolicies is set and appliedPolicies is not empty; otherwise they stay at their defaults. An
// unknown enum value in one of the nested converters throws and abandons the whole device.
std::shared_ptr<const TarnDevice> Resolver::newGQLTarnDevice(
    bool withPolicies, const std::vector<AppliedPolicy>& appliedPolicies,
    const types::DeviceWithModel& device) const {
  auto out = std::make_shared<TarnDevice>();
  FillCommon(*out, device);
  out->DeviceType = device.DeviceType.value_or(std::string(kDefaultDeviceType));
  out->FirmwareInformation = newGQLFirmwareInformation(device.FirmwareInformation);
  out->InstalledApplications = newGQLInstalledApplications(device.InstalledApplications);
  // An empty version string is treated like a missing one, so the field is not set to blank text.
  if (device.DesiredFirmware && device.DesiredFirmware->Version &&
      !device.DesiredFirmware->Version->empty())
    out->DesiredFirmwareVersion = device.DesiredFirmware->Version;
  out->DesiredApplications = newGQLDesiredApplications(device.DesiredApplications);
  out->FirmwareDeploy = newGQLFirmwareDeploy(device.FirmwareDeploy);
  out->ApplicationDeploys = newGQLApplicationDeployments(device.ApplicationDeploys);
  out->Warranty = newGQLWarranty(device);
  out->HasDefaultPassword = device.HasDefaultPassword;
  out->Snapshot = device.SnapshotString();
  out->IsSupported = device.IsSupported.value_or(false);
  out->FactoryDefaulted = device.FactoryDefaulted;
  out->IsRootPasswordNotSet = device.IsRootPasswordNotSet;
  out->RemoteAccessStatus = newGQLDeviceRemoteAccessStatus(device.RemoteAccessStatus);
  out->HTTPSStatus = newGQLHTTPSStatus(device.HTTPSStatus);
  if (withPolicies && !appliedPolicies.empty()) {
    // Points into appliedPolicies, which outlives this call, and is copied into an optional when
    // the loop is done.
    const types::Policy* firmwarePolicy = nullptr;
    for (const auto& applied : appliedPolicies) {
      const auto& p = *applied.policy;
      if (p.Settings && p.Settings->FirmwareDeploy)
        firmwarePolicy = &p;  // the last one wins, hidden or not
      // Must stay below the firmware check: a hidden policy is not listed as a connection, but it
      // still takes part in choosing the firmware rule.
      if (p.Hidden.value_or(false)) continue;
      // out.get() stays valid as the back pointer because the device is already in its final heap
      // location and isn't moved afterwards. The connection must not be used once the device is
      // gone.
      out->PolicyConnections.push_back(
          {.Device = BackReference<DeviceInterface>(out.get()),
           .Policy = connectedPolicy(p),
           .Status = newGQLPolicyStatusEnum(applied.connection.Status),
           .DetailedStatus = newGQLDetailedPolicyStatus(applied.connection.DetailedStatus),
           .StatusText = applied.connection.StatusText,
           .StatusChanged = applied.connection.StatusChanged});
    }
    out->Firmware = NewGQLFirmware(
        firmwarePolicy ? std::optional<types::Policy>(*firmwarePolicy) : std::nullopt,
        sources_.IsDiduZazidozodeSerialNumber(device.DeviceID),
        sources_.GetRecommendedFirmwareRule(), device);
  }
  return out;
}

// Returns one shared object for each stored policy, found by ID and version, so devices under the
// same policy don't convert it again. The policy is built without its connections, which keeps a
// device's policies from pulling in further devices.
std::shared_ptr<const Policy> Resolver::connectedPolicy(const types::Policy& policy) const {
  // A record never stored (version 0) may differ from another of its ID: not shared.
  if (policy.Version == 0) return newGQLPolicy(policy, false);
  // Both parts must match: a new version of the same policy gets an entry of its own instead of
  // the older conversion.
  for (const auto& c : policies_)
    if (c.version == policy.Version && c.id == policy.ID) return c.policy;
  // Converting before storing means a policy that throws leaves no entry behind.
  auto converted = newGQLPolicy(policy, false);
  policies_.push_back({policy.ID, policy.Version, converted});
  return converted;
}

// Chooses the converter by type. The policy arguments matter to the TARN kind alone; an ONVIF
// device ignores them.
std::shared_ptr<const DeviceInterface> Resolver::newGQLDeviceInterface(
    bool withPolicies, const std::vector<AppliedPolicy>& appliedPolicies,
    const types::DeviceWithModel& device) const {
  const std::string type = device.DeviceType.value_or(std::string(kDefaultDeviceType));
  if (type == kDefaultDeviceType) return newGQLTarnDevice(withPolicies, appliedPolicies, device);
  if (type == "ONVIF") return newGQLOnvifDevice(device);
  // The caller decides what a strange type costs: the list conversion below drops the device,
  // while newGQLPolicy lets the error through.
  throw ConversionError(fmt::format("Unknown device type {} for {}", type, device.DeviceID));
}

// One record that can't be converted is logged and left out, so the result may be shorter than the
// input and positions need not match. Exceptions other than ConversionError still end the whole
// call.
std::vector<std::shared_ptr<const DeviceInterface>> Resolver::NewGQLDeviceInterfaces(
    const std::vector<types::DeviceWithModel>& devices) const {
  std::vector<std::shared_ptr<const DeviceInterface>> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    try {
      // Policies are not requested, so these devices carry neither policy connections nor the
      // Firmware block.
      out.push_back(newGQLDeviceInterface(false, {}, d));
    } catch (const ConversionError& e) {
      logging::Warnf("device {} left out of the answer: {}", d.DeviceID, e.what());
    }
  }
  return out;
}

}  // namespace devicemanagement
