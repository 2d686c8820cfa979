// The yes/no parameter handlers and the audio list handler.
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/log/log.h"
#include "coresettings/handlers.h"

namespace coresettings {

using policy::AdjustResult;
using policy::CheckResult;
using policy::DeviceAdjustStatus;
using policy::DeviceCheckStatus;

namespace {

// The yes/no field of the settings that the kind names; absent when unset.
std::optional<bool> BoolSetting(const types::TarnSettings& s, const std::string& name) {
  // Stays empty when no member has the name, or when the member is not a yes/no field.
  std::optional<bool> out;
  boost::mp11::mp_for_each<
      boost::describe::describe_members<types::TarnSettings, boost::describe::mod_public>>(
      [&](auto D) {
        // Decided at compile time for each member. With a plain if, the assignment below would
        // also be compiled for members of other types and fail to build.
        if constexpr (std::is_same_v<std::decay_t<decltype(s.*D.pointer)>, std::optional<bool>>) {
          if (name == D.name) out = s.*D.pointer;
        }
      });
  return out;
}

// The engine calls a handler only for policies that set its field.
bool intendedValue(const types::Policy& p, const std::string& field) {
  // An unset field reads as false, the same as a field set to off: an empty SSH would be taken as
  // "switch SSH off".
  return BoolSetting(p.Settings.value_or(types::TarnSettings{}), field).value_or(false);
}

// Compares one device text with the wanted value. With texts "yes" and "no" and desired true,
// "yes" is correct and "no" is not; with desired false it is the reverse. Another text, such as
// "Yes", is wrong for both, so it leads to a rewrite.
errors::Result<correctness> isCorrect(const Handler& h, const std::string& device_id, bool desired,
                                      const std::string& param, const std::string& true_text,
                                      const std::string& false_text) {
  auto v = h.GetParameterRetried(device_id, param);
  // A failed read is passed on as an error, apart from an absent parameter, which is a successful
  // read with present false.
  if (!v) return tl::unexpected(v.error());
  correctness c;
  c.present = v->present;
  if (v->value == true_text) {
    c.correct = desired;
  } else if (v->value == false_text) {
    c.correct = !desired;
  }
  return c;
}

}  // namespace

const std::vector<settingConfig>& AudioSettings() {
  // Built once on first use and kept until the program ends, so the returned reference stays
  // valid. The required AudioSupport entry stands first so that a device without audio is
  // recognised before channels are compared.
  static const std::vector<settingConfig> kList = {
      {"AudioSource.A0.AudioSupport", true, "yes", "no"},
      {"Audio.A0.Enabled", true, "yes", "no"},
      {"Audio.A1.Enabled", false, "yes", "no"},
      {"Audio.A2.Enabled", false, "yes", "no"},
      {"Audio.A3.Enabled", false, "yes", "no"},
      {"Audio.A4.Enabled", false, "yes", "no"},
      {"Audio.A5.Enabled", false, "yes", "no"},
      {"Audio.A6.Enabled", false, "yes", "no"},
      {"Audio.A7.Enabled", false, "yes", "no"},
      {"Audio.DuplexMode", false, "full", "get"},
  };
  return kList;
}

CheckResult boolSettingHandler::ExecuteCheck(std::stop_token, const std::string& device_id,
                                             const types::Policy& policy) {
  auto c = isCorrect(*parent, device_id, intendedValue(policy, fieldName), cgiParam, trueValue,
                     falseValue);
  if (!c) {
    logging::Warnf("Could not get current value for {} for {}: {}", fieldName, device_id,
                   c.error());
    return CheckFailure(c.error());
  }
  // Must come before the look at correct: an absent parameter would otherwise pass for a mismatch
  // and invite a write.
  if (!c->present) {
    logging::Warnf("Setting {} is not applicable for {}", fieldName, device_id);
    return {DeviceCheckStatus::kDeviceSettingDeviceNotSupported, ""};
  }
  return {c->correct ? DeviceCheckStatus::kDeviceSettingMatch
                     : DeviceCheckStatus::kDeviceSettingMismatchAdjust,
          ""};
}

AdjustResult boolSettingHandler::ExecuteAdjust(std::stop_token, const std::string& device_id,
                                               const types::Policy& policy, const CheckResult&) {
  // Refers to one of the two members without copying; both live as long as the handler.
  const std::string& value = intendedValue(policy, fieldName) ? trueValue : falseValue;
  if (auto s = parent->SetParameterRetried(device_id, cgiParam, value); !s) {
    return AdjustFailure(s.error());
  }
  return {DeviceAdjustStatus::kDeviceAdjustSuccess, ""};
}

CheckResult listSettingHandler::ExecuteCheck(std::stop_token, const std::string& device_id,
                                             const types::Policy& policy) {
  bool desired = intendedValue(policy, fieldName);
  // Entries are read one at a time, each with its own retries. The first failed read, missing
  // required entry or wrong text ends the loop, so later entries are not asked for.
  for (const auto& e : settings) {
    auto c = isCorrect(*parent, device_id, desired, e.cgi, e.trueValue, e.falseValue);
    if (!c) {
      logging::Warnf("Could not get current value for {} for {}: {}", fieldName, device_id,
                     c.error());
      return CheckFailure(c.error());
    }
    if (!c->present) {
      if (!e.required) continue;
      logging::Infof("Setting {} is not applicable for {}", fieldName, device_id);
      return {DeviceCheckStatus::kDeviceSettingDeviceNotSupported, ""};
    }
    if (!c->correct) return {DeviceCheckStatus::kDeviceSettingMismatchAdjust, ""};
  }
  // Reached when each present entry is right; missing optional ones do not count against the
  // device.
  return {DeviceCheckStatus::kDeviceSettingMatch, ""};
}

// Reads each entry again instead of relying on the check, which stops at its first mismatch and so
// cannot say which others are wrong.
AdjustResult listSettingHandler::ExecuteAdjust(std::stop_token, const std::string& device_id,
                                               const types::Policy& policy, const CheckResult&) {
  bool desired = intendedValue(policy, fieldName);
  for (const auto& e : settings) {
    // A parameter the device lacks, or whose read failed, is left alone.
    auto c = isCorrect(*parent, device_id, desired, e.cgi, e.trueValue, e.falseValue);
    // Skipping correct entries saves writes: with AudioSupport at "yes" and A0 at "no", turning
    // audio on sends one update.
    if (!c || !c->present || c->correct) continue;
    if (auto s =
            parent->SetParameterRetried(device_id, e.cgi, desired ? e.trueValue : e.falseValue);
        !s) {
      // Gives up at the first failed write. Entries already written stay changed, and a repeated
      // run skips them as correct.
      return AdjustFailure(s.error());
    }
  }
  return {DeviceAdjustStatus::kDeviceAdjustSuccess, ""};
}

}  // namespace coresettings
