// The core settings handler types (private to coresettings): yes/no parameters, a list of
// yes/no parameters (audio), the video hosting mode, the HTTP authentication policy and the
// root password. Each holds only its parent Handler.
#pragma once

#include <string>
#include <vector>

#include "coresettings/coresettings.h"

namespace coresettings {

// Shared answers of every core handler: 10 jobs at once, overlap when both set the field.
class coreHandler : public policy::SettingsHandler {
 public:
  // The kind and the printed name come in separately because they can differ: kPrumV2 prints as
  // "PRUM" and kRootPassword as "Root Password".
  coreHandler(std::shared_ptr<const Handler> parent, types::TarnSettingsEnum field,
              std::string name)
      : parent(std::move(parent)), fieldName(std::move(field)), name_(std::move(name)) {}
  policy::SettingsHandlerOptions Options() override { return {.MaxParallelJobs = 10}; }
  bool SettingsHasOverlap(const types::TarnSettings& a, const types::TarnSettings& b) override;
  std::string String() override { return name_; }

 protected:
  // The yes/no and list handlers reach devices through its retrying read and write calls. Shared
  // ownership keeps it alive as long as a handler holds it.
  std::shared_ptr<const Handler> parent;
  // Doubles as text: the yes/no lookup compares it with the member names of TarnSettings, so its
  // string form must equal the member's name.
  types::TarnSettingsEnum fieldName;

 private:
  std::string name_;
};

// Outcome of one parameter read. The two flags are separate because a missing parameter means "not
// supported" and a wrong one means "adjust", so look at present before correct.
struct correctness {
  bool correct = false;
  bool present = false;
};

// Ties one yes/no field to one device parameter. The check reads the parameter and compares its
// text; the adjust writes the text for the wanted value without reading again.
class boolSettingHandler : public coreHandler {
 public:
  boolSettingHandler(std::shared_ptr<const Handler> parent, types::TarnSettingsEnum field,
                     std::string cgi_param, std::string true_value, std::string false_value)
      : coreHandler(std::move(parent), field, field),
        cgiParam(std::move(cgi_param)),
        trueValue(std::move(true_value)),
        falseValue(std::move(false_value)) {}
  policy::CheckResult ExecuteCheck(std::stop_token, const std::string& device_id,
                                   const types::Policy& policy) override;
  policy::AdjustResult ExecuteAdjust(std::stop_token, const std::string& device_id,
                                     const types::Policy& policy,
                                     const policy::CheckResult&) override;

 private:
  std::string cgiParam, trueValue, falseValue;
};

// One parameter of a list. AudioSettings fills it by position, so the member order must stay cgi,
// required, true text, false text.
struct settingConfig {
  std::string cgi;
  // When the device lacks a required entry the check answers "not supported"; an absent optional
  // entry is skipped.
  bool required = false;
  std::string trueValue, falseValue;
};

// Spreads one yes/no field over several parameters: a single wrong entry is enough for a mismatch,
// and the adjust rewrites just the wrong ones.
class listSettingHandler : public coreHandler {
 public:
  listSettingHandler(std::shared_ptr<const Handler> parent, types::TarnSettingsEnum field,
                     std::vector<settingConfig> settings)
      : coreHandler(std::move(parent), field, field), settings(std::move(settings)) {}
  policy::CheckResult ExecuteCheck(std::stop_token, const std::string& device_id,
                                   const types::Policy& policy) override;
  policy::AdjustResult ExecuteAdjust(std::stop_token, const std::string& device_id,
                                     const types::Policy& policy,
                                     const policy::CheckResult&) override;

 private:
  // Order matters, as the check stops at the first entry that decides the answer.
  std::vector<settingConfig> settings;
};

// Compares a mode instead of a yes/no text: kQuikLink goes with "quiklink", and a device at "yes"
// is a mismatch for it.
class prumSettingHandler : public coreHandler {
 public:
  explicit prumSettingHandler(std::shared_ptr<const Handler> parent)
      : coreHandler(std::move(parent), types::TarnSettingsEnum::kPrumV2, "PRUM") {}
  policy::CheckResult ExecuteCheck(std::stop_token, const std::string& device_id,
                                   const types::Policy& policy) override;
  policy::AdjustResult ExecuteAdjust(std::stop_token, const std::string& device_id,
                                     const types::Policy& policy,
                                     const policy::CheckResult&) override;
};

// kBasicDigest goes with the device text "basic_digest" and kDigest with "digest".
class httpAuthenticationSettingHandler : public coreHandler {
 public:
  explicit httpAuthenticationSettingHandler(std::shared_ptr<const Handler> parent)
      : coreHandler(std::move(parent), types::TarnSettingsEnum::kHTTPAuthentication,
                    "HTTPAuthentication") {}
  policy::CheckResult ExecuteCheck(std::stop_token, const std::string& device_id,
                                   const types::Policy& policy) override;
  policy::AdjustResult ExecuteAdjust(std::stop_token, const std::string& device_id,
                                     const types::Policy& policy,
                                     const policy::CheckResult&) override;
};

// The adjust also touches the stored device record: when the program itself logs in as root, it
// would otherwise keep using the old password.
class rootPasswordSetting : public coreHandler {
 public:
  explicit rootPasswordSetting(std::shared_ptr<const Handler> parent)
      : coreHandler(std::move(parent), types::TarnSettingsEnum::kRootPassword, "Root Password") {}
  policy::CheckResult ExecuteCheck(std::stop_token ctx, const std::string& device_id,
                                   const types::Policy& policy) override;
  policy::AdjustResult ExecuteAdjust(std::stop_token, const std::string& device_id,
                                     const types::Policy& policy,
                                     const policy::CheckResult&) override;
};

// The device texts of the audio parameters, in the order they are checked and set.
const std::vector<settingConfig>& AudioSettings();

}  // namespace coresettings
