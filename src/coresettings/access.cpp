// The video hosting, HTTP authentication and root password handlers.
#include <algorithm>

#include "base/log/log.h"
#include "base/text/text.h"
#include "coresettings/handlers.h"
#include "devices/handler.h"

namespace coresettings {

using policy::AdjustResult;
using policy::CheckResult;
using policy::DeviceAdjustStatus;
using policy::DeviceCheckStatus;

namespace {

constexpr char kPrumParam[] = "RemoteService.Enabled";
constexpr char kHTTPAuthParam[] = "Network.HTTP.AuthenticationPolicy";
constexpr char kRootUser[] = "root";
constexpr char kNotInDatabase[] = "Device could not be found in the database";
constexpr char kInventoryStopped[] = "the device inventory is stopped";

// Values outside the API's three names cannot be stored through it.
std::string PrumText(const types::Policy& p) {
  // A policy that leaves the field unset is treated as kOff, giving "no".
  auto v = p.Settings->PrumV2.value_or(types::PRUMSetting::kOff);
  switch (v) {
    case types::PRUMSetting::kOff:
      return "no";
    case types::PRUMSetting::kQuikLink:
      return "quiklink";
    case types::PRUMSetting::kAlways:
      return "yes";
  }
  // Reached only when the enum holds a number outside the three cases. The switch has no default,
  // so a new enumerator needs its own case here.
  logging::Panicf("Unknown value for PRUM encountered: {}", static_cast<std::int64_t>(v));
}

// Used by both the check and the adjust, so the text written is the very text the next check looks
// for. An unset field means "basic".
std::string HTTPAuthText(const types::Policy& p) {
  auto v = p.Settings->HTTPAuthentication.value_or(types::HTTPAuthentication::kBasic);
  switch (v) {
    case types::HTTPAuthentication::kBasic:
      return "basic";
    case types::HTTPAuthentication::kDigest:
      return "digest";
    case types::HTTPAuthentication::kBasicDigest:
      return "basic_digest";
  }
  logging::Panicf("Unknown value for HTTPAuthentication encountered: {}",
                  static_cast<std::int64_t>(v));
}

// Tests in a fixed order: a failed read first, then a parameter the device lacks, and only then
// the value. The text must match exactly, so "Yes" on the device against a wanted "yes" is a
// mismatch.
CheckResult Compare(const errors::Result<cgiHandler::Parameter>& v, const std::string& want) {
  if (!v) return CheckFailure(v.error());
  if (!v->present) return {DeviceCheckStatus::kDeviceSettingDeviceNotSupported, ""};
  return {v->value == want ? DeviceCheckStatus::kDeviceSettingMatch
                           : DeviceCheckStatus::kDeviceSettingMismatchAdjust,
          ""};
}

AdjustResult Adjusted(const errors::Status& s) {
  if (!s) return AdjustFailure(s.error());
  return {DeviceAdjustStatus::kDeviceAdjustSuccess, ""};
}

}  // namespace

CheckResult prumSettingHandler::ExecuteCheck(std::stop_token, const std::string& device_id,
                                             const types::Policy& policy) {
  // The inventory is held weakly, so it may be gone by now. The locked pointer keeps it alive
  // until this check returns.
  auto inventory = parent->Deps().devices.lock();
  if (!inventory) return {DeviceCheckStatus::kDeviceSettingCheckFailed, kInventoryStopped};
  auto d = inventory->GetDevice(device_id);
  if (!d)
    return {DeviceCheckStatus::kDeviceSettingCheckFailed,
            fmt::format("Could not find device {}", device_id)};
  const auto& exempt = parent->Config().videoHostingExemptModels;
  // Exempt models match before any request is sent, whatever the policy asks. The whole model name
  // must be equal; a device with no model name recorded goes on to the normal check.
  if (d->ModelName && std::find(exempt.begin(), exempt.end(), *d->ModelName) != exempt.end()) {
    return {DeviceCheckStatus::kDeviceSettingMatch, ""};
  }
  return Compare(parent->GetParameterRetried(device_id, kPrumParam), PrumText(policy));
}

// Writes without reading first and does not consult the exempt list, which only the check knows
// about. A failure is reported after the retries are used up.
AdjustResult prumSettingHandler::ExecuteAdjust(std::stop_token, const std::string& device_id,
                                               const types::Policy& policy, const CheckResult&) {
  return Adjusted(parent->SetParameterRetried(device_id, kPrumParam, PrumText(policy)));
}

// Asks cgiParamHandler directly instead of through the retrying calls of the video hosting
// handler, so one failed read settles the check.
CheckResult httpAuthenticationSettingHandler::ExecuteCheck(std::stop_token,
                                                           const std::string& device_id,
                                                           const types::Policy& policy) {
  return Compare(parent->Deps().cgiParamHandler->GetParameter(device_id, kHTTPAuthParam),
                 HTTPAuthText(policy));
}

// One write attempt, like the read above; AdjustFailure then sorts an unreachable device from
// other errors.
AdjustResult httpAuthenticationSettingHandler::ExecuteAdjust(std::stop_token,
                                                             const std::string& device_id,
                                                             const types::Policy& policy,
                                                             const CheckResult&) {
  return Adjusted(parent->Deps().cgiParamHandler->SetParameter(device_id, kHTTPAuthParam,
                                                               HTTPAuthText(policy)));
}

// A password cannot be compared as a parameter value, so the check tries the wanted one against
// the device as root, whichever user the system itself logs in with.
CheckResult rootPasswordSetting::ExecuteCheck(std::stop_token ctx, const std::string& device_id,
                                              const types::Policy& policy) {
  auto inventory = parent->Deps().devices.lock();
  if (!inventory) return {DeviceCheckStatus::kDeviceSettingCheckFailed, kInventoryStopped};
  auto d = inventory->GetDevice(device_id);
  if (!d) return {DeviceCheckStatus::kDeviceSettingCheckFailed, kNotInDatabase};
  // The result has two layers: an error means the question got no answer and the check failed,
  // while a plain false means the credentials do not hold and the password needs adjusting.
  auto ok = inventory->CheckDeviceCredentials(ctx, *d, kRootUser,
                                              policy.Settings->RootPassword.value_or(""));
  // An unreachable device is not told apart here.
  if (!ok) return {DeviceCheckStatus::kDeviceSettingCheckFailed, ok.error().Message()};
  return {*ok ? DeviceCheckStatus::kDeviceSettingMatch
              : DeviceCheckStatus::kDeviceSettingMismatchAdjust,
          ""};
}

// Works in three steps: read the device record, change the password on the device, then store what
// changed. The record is written only after the device accepted the change, so a failed Update
// leaves the database as it was.
AdjustResult rootPasswordSetting::ExecuteAdjust(std::stop_token ctx, const std::string& device_id,
                                                const types::Policy& policy, const CheckResult&) {
  const std::string password = policy.Settings->RootPassword.value_or("");
  auto& store = *parent->Deps().events;
  types::Device device;
  {
    auto tx = store.MustBegin(false);
    auto s = tx.Get(device_id, &device);
    // Ended before s is looked at, so the early return leaves no transaction open, and none is
    // held during the slow device call below.
    if (auto r = tx.Rollback(); !r) logging::Panicf("{}", r.error());
    if (!s) return {DeviceAdjustStatus::kDeviceAdjustFailed, kNotInDatabase};
  }
  const std::string user = device.Username.value_or("");
  logging::Infof("Setting root password for {} ({})", device, text::Quote(user));
  auto s = parent->Deps().users->Update(ctx, devices::ToZemraDevice(device), kRootUser, password);
  if (!s) return AdjustFailure(s.error());
  logging::Infof("Adjusted root password for {} ({})", device, text::Quote(user));

  // Carries only the id and the fields set below, not the device read earlier, whose other fields
  // may have changed during the device call.
  types::Device change;
  change.DeviceID = device_id;
  // With any other user, the stored password belongs to that account and must stay as it is.
  if (user == kRootUser) {
    // The system logs in as root itself: it must keep using the password it just set.
    change.Password = password;
    logging::Infof("Setting root on device using root user, updating in database ");
  }
  // Set on every successful adjust, to true or false, so moving away from the factory default
  // clears the mark as well.
  change.HasDefaultPassword = password == parent->Config().factoryDefaultPassword;
  auto tx = store.MustBegin(true);
  tx.MustPut(change);
  tx.MustCommit();
  return {DeviceAdjustStatus::kDeviceAdjustSuccess, ""};
}

}  // namespace coresettings
