/*
 * Converts policies in both directions between stored records and API values, and also handles
 * system log entries and plugin signing headers. Input passes through convertPolicyInput and its
 * settings helpers; output passes through newGQLPolicy, which on request looks up each connected
 * device in sources_ and converts it without policies, so the two conversions don't call each
 * other endlessly. Enum values that have no counterpart raise ConversionError, while overlong
 * notes and malformed header input come back as error results.
 */
#include <fmt/format.h>

#include "api/devicemanagement/convert.h"
#include "base/log/log.h"
#include "httpclient/header.h"
#include "systemlog/why.h"

namespace devicemanagement {
namespace {

// Non-owning: the connection lives inside the policy it points back at.
std::shared_ptr<const Policy> BackReference(const Policy* enclosing) {
  // The pointer shares no ownership; an owning one would keep the policy alive through its own
  // connections.
  return std::shared_ptr<const Policy>(std::shared_ptr<const Policy>(), enclosing);
}

// Maps the setting name used in records to its API name. A record setting missing from this table
// makes newGQLDetailedPolicyStatus throw, so a new setting needs a row here, unless it is skipped
// there as firmware deployment is.
constexpr std::pair<std::string_view, std::string_view> kSettingNames[] = {
    {"Bonjour", "BONJOUR"},
    {"Ftp", "FTP"},
    {"SSH", "SSH"},
    {"PrumV2", "PRUM_V2"},
    {"Upnp", "UPNP"},
    {"UpnpNatTraversal", "UPNP_NAT_TRAVERSAL"},
    {"ZeroConf", "ZERO_CONF"},
    {"HTTPAuthentication", "HTTP_AUTHENTICATION"},
    {"AnonymousLogin", "ANONYMOUS_LOGIN"},
    {"SystemLog", "SYSTEM_LOG"},
    {"Audio", "AUDIO"},
    {"RootPassword", "ROOT_PASSWORD"},
    {"ApplicationDeploy", "APPLICATION_DEPLOY"},
};

// Being noreturn lets the value-returning converters end with this call and need no return
// statement after it.
[[noreturn]] void UnknownValue() { throw ConversionError("Unknown value"); }

}  // namespace

std::string newGQLPolicyStatusEnum(types::PolicyStatus status) {
  switch (status) {
    case types::PolicyStatus::kPending:
      return "Pending";
    case types::PolicyStatus::kUnsatisfied:
      return "UNSATISFIED";
    case types::PolicyStatus::kAppliedWithError:
      return "AppliedWithError";
    case types::PolicyStatus::kApplied:
      return "Applied";
    case types::PolicyStatus::kApplying:
      return "Applying";
    case types::PolicyStatus::kCanceled:
      return "Cancelled";
    case types::PolicyStatus::kChecking:
      return "CHECKING";
  }
  // Reached just for a number outside the listed enumerators; the number is put in the message so
  // the bad record can be traced.
  throw ConversionError(
      fmt::format("Unknown PolicyStatus in converter: {}", static_cast<std::int64_t>(status)));
}

// Translates per-setting results. One unknown setting or status throws and discards the whole
// list, not just that entry.
std::vector<DetailedPolicyStatus> newGQLDetailedPolicyStatus(
    const std::vector<types::DetailedPolicyStatus>& list) {
  std::vector<DetailedPolicyStatus> out;
  for (const auto& e : list) {
    // Has to come before the name lookup: firmware deployment has no row in kSettingNames and
    // would otherwise throw.
    if (e.Setting == types::TarnSettingsEnum::kFirmwareDeploy) continue;
    std::string_view setting;
    for (const auto& [record, api] : kSettingNames)
      if (e.Setting == record) setting = api;
    // Empty here means that no row matched, since the table has no empty API names.
    if (setting.empty()) throw ConversionError("Unknown TarnSetting in converter");
    std::string_view status;
    switch (e.Status) {
      case types::DetailedSettingStatus::kSuccess:
        status = "SUCCESS";
        break;
      case types::DetailedSettingStatus::kDeviceInternalError:
        status = "DEVICE_INTERNAL_ERROR";
        break;
      case types::DetailedSettingStatus::kDeviceNotAvailable:
        status = "DEVICE_NOT_AVAILABLE";
        break;
      case types::DetailedSettingStatus::kDeviceNotSupported:
        status = "DEVICE_NOT_SUPPORTED";
        break;
      default:
        throw ConversionError("Unknown DetailedSettingStatus in converter");
    }
    out.push_back({std::string(setting), std::string(status), e.StatusText});
  }
  return out;
}

std::optional<std::string> newPRUMV2(const std::optional<types::PRUMSetting>& v) {
  // A setting the policy doesn't manage stays null, which is different from a managed one set to
  // "OFF".
  if (!v) return std::nullopt;
  switch (*v) {
    case types::PRUMSetting::kOff:
      return "OFF";
    case types::PRUMSetting::kQuikLink:
      return "QUIKLINK";
    case types::PRUMSetting::kAlways:
      return "ALWAYS";
  }
  UnknownValue();
}

std::optional<std::string> newHTTPAuthentication(
    const std::optional<types::HTTPAuthentication>& v) {
  if (!v) return std::nullopt;
  switch (*v) {
    case types::HTTPAuthentication::kBasic:
      return "BASIC";
    case types::HTTPAuthentication::kDigest:
      return "DIGEST";
    case types::HTTPAuthentication::kBasicDigest:
      return "BASIC_DIGEST";
  }
  UnknownValue();
}

std::optional<ApplicationDeploySettings> convertApplicationDeploySetting(
    const std::optional<types::ApplicationDeploySetting>& v) {
  if (!v) return std::nullopt;
  // Just the application list is passed on; the record's DisableAutoStart has no place in the API
  // value.
  return ApplicationDeploySettings{v->Applications};
}

// The reverse of newPRUMV2. The match is exact, so "off" in lower case throws.
types::PRUMSetting convertPRUMEnum(std::string_view v) {
  if (v == "OFF") return types::PRUMSetting::kOff;
  if (v == "QUIKLINK") return types::PRUMSetting::kQuikLink;
  if (v == "ALWAYS") return types::PRUMSetting::kAlways;
  UnknownValue();
}

types::HTTPAuthentication convertHTTPAuthenticationEnum(std::string_view v) {
  if (v == "BASIC") return types::HTTPAuthentication::kBasic;
  if (v == "DIGEST") return types::HTTPAuthentication::kDigest;
  if (v == "BASIC_DIGEST") return types::HTTPAuthentication::kBasicDigest;
  UnknownValue();
}

std::optional<types::ApplicationDeploySetting> convertApplicationDeployInput(
    const std::optional<ApplicationDeployInput>& v) {
  if (!v) return std::nullopt;
  // The input has no auto-start choice, so the stored flag is written as false.
  return types::ApplicationDeploySetting{.Applications = v->Applications,
                                         .DisableAutoStart = false};
}

// Unset fields stay unset in the record, so "not managed" survives the conversion. The two enum
// fields arrive as text and may throw ConversionError.
std::optional<types::TarnSettings> Resolver::convertTarnSettingsInput(
    const std::optional<TarnSettingsInput>& input) const {
  if (!input) return std::nullopt;
  types::TarnSettings s;
  s.Bonjour = input->Bonjour;
  s.Ftp = input->Ftp;
  s.SSH = input->SSH;
  if (input->PrumV2) s.PrumV2 = convertPRUMEnum(*input->PrumV2);
  s.Upnp = input->Upnp;
  s.UpnpNatTraversal = input->UpnpNatTraversal;
  s.ZeroConf = input->ZeroConf;
  if (input->HTTPAuthentication)
    s.HTTPAuthentication = convertHTTPAuthenticationEnum(*input->HTTPAuthentication);
  s.AnonymousLogin = input->AnonymousLogin;
  s.SystemLog = input->SystemLog;
  s.Audio = input->Audio;
  s.RootPassword = input->RootPassword;
  s.ApplicationDeploy = convertApplicationDeployInput(input->ApplicationDeploy);
  return s;
}

// Fails in two ways: overlong notes are returned as an error, while an unknown enum text in the
// settings escapes as a ConversionError. Callers have to deal with both. ID, Version and
// connections are not set here.
errors::Result<types::Policy> Resolver::convertPolicyInput(
    const std::string& name, const std::optional<std::string>& notes,
    const std::optional<std::vector<std::string>>& tags, const std::optional<bool>& manual,
    const std::optional<IntervalScheduleInput>& intervalSchedule,
    const std::optional<TarnSettingsInput>& settings) const {
  if (notes && notes->size() > kMaxPolicyNotes)
    return tl::unexpected(errors::Error("the Notes field cannot be longer than 256 chars"));
  types::Policy p;
  p.Name = name;
  p.Notes = notes;
  p.Tags = tags;
  p.Manual = manual;
  p.Settings = convertTarnSettingsInput(settings);
  if (intervalSchedule) {
    types::IntervalSchedule s;
    s.Start = {intervalSchedule->Start.Hour, intervalSchedule->Start.Minute};
    s.End = {intervalSchedule->End.Hour, intervalSchedule->End.Minute};
    p.IntervalSchedule = s;
  }
  return p;
}

// Converts the policy itself first and its connections just on request. connectedPolicy passes
// false, and NewGQL device conversion below is asked for no policies, so nesting stops after one
// level.
std::shared_ptr<const Policy> Resolver::newGQLPolicy(const types::Policy& policy,
                                                     bool withConnections) const {
  auto out = std::make_shared<Policy>();
  out->ID = policy.ID;
  out->Name = policy.Name.value_or("");
  out->Notes = policy.Notes;
  // Missing tags become an empty list, whereas missing notes stay null.
  out->Tags = policy.Tags.value_or(std::vector<std::string>{});
  out->Manual = policy.Manual;
  if (policy.IntervalSchedule) {
    const auto& s = *policy.IntervalSchedule;
    out->IntervalSchedule = IntervalSchedule{
        {static_cast<std::uint32_t>(s.Start.Hour), static_cast<std::uint32_t>(s.Start.Minute)},
        {static_cast<std::uint32_t>(s.End.Hour), static_cast<std::uint32_t>(s.End.Minute)}};
  }
  if (policy.Settings) {
    const auto& s = *policy.Settings;
    TarnSettings& t = out->Settings;
    t.Bonjour = s.Bonjour;
    t.Ftp = s.Ftp;
    t.SSH = s.SSH;
    t.PrumV2 = newPRUMV2(s.PrumV2);
    t.Upnp = s.Upnp;
    t.UpnpNatTraversal = s.UpnpNatTraversal;
    t.ZeroConf = s.ZeroConf;
    t.HTTPAuthentication = newHTTPAuthentication(s.HTTPAuthentication);
    t.AnonymousLogin = s.AnonymousLogin;
    t.SystemLog = s.SystemLog;
    t.Audio = s.Audio;
    t.ApplicationDeploy = convertApplicationDeploySetting(s.ApplicationDeploy);
  }
  // Tells clients whether a root password is set. The password itself is left out of the copied
  // settings on purpose of this flag and must not be added to them.
  out->Settings.RootPasswordSet = policy.Settings && policy.Settings->RootPassword.has_value();
  // Leaves out the site connection as well as the device connections.
  if (!withConnections) return out;
  if (policy.DeviceConnections) {
    for (const auto& c : *policy.DeviceConnections) {
      auto device = sources_.GetDeviceWithModel(c.DeviceID);
      // A connection to a device that can't be found fails the whole policy; the connection is not
      // skipped.
      if (!device) throw ConversionError("Device not found");
      out->DeviceConnections.push_back(
          {.Device = newGQLDeviceInterface(false, {}, *device),
           .Policy = BackReference(out.get()),
           .Status = newGQLPolicyStatusEnum(c.Status),
           .DetailedStatus = newGQLDetailedPolicyStatus(c.DetailedStatus),
           .StatusText = c.StatusText,
           .StatusChanged = c.StatusChanged});
    }
  }
  // Just the presence of a site connection matters; none of its content is copied.
  if (policy.SiteConnection) out->SiteConnection = SitePolicyConnection{BackReference(out.get())};
  return out;
}

// Nothing is caught here, so one policy that can't be converted fails the whole list, unlike
// NewGQLDeviceInterfaces, which skips the bad record.
std::vector<std::shared_ptr<const Policy>> Resolver::newGQLPolicies(
    const std::vector<types::Policy>& policies, bool withConnections) const {
  std::vector<std::shared_ptr<const Policy>> out;
  out.reserve(policies.size());
  for (const auto& p : policies) out.push_back(newGQLPolicy(p, withConnections));
  return out;
}

std::vector<SystemLog> Resolver::newSystemLog(const std::vector<types::LogEntry>& entries) const {
  std::vector<SystemLog> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // "when" is non-null: a zero time would fail the whole list.
    if (!e.When || e.When->IsZero()) {
      logging::Warnf("system log entry {} has no time; left out", e.ID);
      continue;
    }
    SystemLog l;
    l.ID = e.ID;
    l.EntityTypeName = e.EntityTypeName;
    l.When = *e.When;
    if (e.What)
      for (const auto& [k, v] : *e.What) l.What.push_back({k, v});
    if (e.Level) l.Level = systemlog::LevelName(*e.Level);
    // The first match wins: device, then user ID, then system. An entry made by a device is shown
    // as "system", even if it names a user too. If none applies, Who keeps its default.
    if (e.Who) {
      if (!e.Who->Device.empty())
        l.Who = "system";
      else if (!e.Who->UserID.empty())
        l.Who = e.Who->UserID;
      else if (e.Who->System)
        l.Who = "system";
    }
    if (e.Why) l.Why = systemlog::WhyName(*e.Why);
    out.push_back(std::move(l));
  }
  return out;
}

// Names with the same canonical form share one entry, and their values are gathered in its vector.
// The first value that isn't a string stops the conversion, and nothing of the partial map is
// returned.
errors::Result<std::map<std::string, std::vector<std::string>>> ConvertSignPluginRequestInput(
    const graphql::Json& headers) {
  std::map<std::string, std::vector<std::string>> out;
  // Checked first because items() on a non-object would not give header names; the same message is
  // used for both kinds of bad input.
  if (!headers.is_object()) return tl::unexpected(errors::Error("map contained non-string value"));
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) return tl::unexpected(errors::Error("map contained non-string value"));
    out[http::client::Header::Canonical(name)].push_back(value.get<std::string>());
  }
  return out;
}

graphql::Json NewGQLSignedPluginHeaders(
    const std::map<std::string, std::vector<std::string>>& headers) {
  graphql::Json out = graphql::Json::object();
  for (const auto& [name, values] : headers) {
    // The value is read from the entry under the canonical name, which may not be the entry being
    // visited. Just its first value is used, so "1", "2" becomes "1"; with no such entry or no
    // values the result is an empty string.
    auto it = headers.find(http::client::Header::Canonical(name));
    out[name] = it != headers.end() && !it->second.empty() ? it->second.front() : std::string();
  }
  return out;
}

}  // namespace devicemanagement
