/*
 * Turns the core settings into handlers for the policy engine and gives them the services they
 * share. MakeHandlers builds the table of handlers, each paired with a template that has one
 * settings field filled in, and RegisterHandlers passes the pairs on. When a handler runs, it
 * calls back into Handler, whose retried reads and writes wrap cgiHandler in retryer. Errors that
 * remain are turned into policy statuses by CheckFailure and AdjustFailure.
 */
#include "coresettings/coresettings.h"

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "coresettings/handlers.h"
#include "pkg/zemra/zemra.h"

namespace coresettings {

using types::TarnSettingsEnum;

namespace {

// Counts the repeats after the first attempt, so a parameter request is made up to 11 times.
constexpr int kRetryCount = 10;

}  // namespace

// The error text is dropped for a connection error, since the status alone says it. Other errors
// keep their message so that the policy can show it.
policy::CheckResult CheckFailure(const errors::Error& err) {
  if (zemra::IsHTTPConnectionError(err)) {
    return {policy::DeviceCheckStatus::kDeviceSettingDeviceNotAvailable, ""};
  }
  return {policy::DeviceCheckStatus::kDeviceSettingCheckFailed, err.Message()};
}

policy::AdjustResult AdjustFailure(const errors::Error& err) {
  if (zemra::IsHTTPConnectionError(err)) {
    return {policy::DeviceAdjustStatus::kDeviceAdjustDeviceNotAvailable, ""};
  }
  return {policy::DeviceAdjustStatus::kDeviceAdjustFailed, err.Message()};
}

// True when both settings fill in this handler's field, whatever the values: two policies asking
// for the same value overlap too.
bool coreHandler::SettingsHasOverlap(const types::TarnSettings& a, const types::TarnSettings& b) {
  auto has = [&](const types::TarnSettings& s) {
    for (const auto& k : s.ActiveSettings()) {
      if (k == fieldName) return true;
    }
    return false;
  };
  return has(a) && has(b);
}

Handler::Handler(Dependencies deps, Settings settings)
    : deps_(std::move(deps)), settings_(std::move(settings)) {
  // Filled in once here so that retryer can call it without a test; calling an empty std::function
  // would throw.
  if (!settings_.sleep) {
    settings_.sleep = [](std::stop_token st, std::chrono::nanoseconds d) {
      return utils::Sleep(st, d);
    };
  }
}

// Any error is retried, including a refusal by getZemraDevice before a request is sent. Count must
// not be negative, because the code after the loop reads the error left by at least one attempt.
errors::Status Handler::retryer(const std::function<errors::Status()>& call, int count,
                                std::chrono::nanoseconds pause,
                                const std::string& device_id) const {
  std::optional<errors::Error> last;
  // Without a cgiParamHandler the token is an empty one, which never signals a stop, so retryer
  // also works on its own.
  std::stop_token ctx =
      deps_.cgiParamHandler ? deps_.cgiParamHandler->Context() : std::stop_token{};
  // With count 10, n runs from 1 to 11; with count 0 there is a single attempt.
  for (int n = 1; n - 1 <= count; ++n) {
    logging::Debugf("RETRY: making call nbr: {}", n);
    auto s = call();
    if (s) return s;
    last = s.error();
    logging::Warnf("RETRY: Redo the policy job on device: {}, err: {}", device_id, *last);
    // The pause follows the last failure too, so a call that fails throughout with count 10 pauses
    // 11 times, about 11 seconds at the default retryPause.
    settings_.sleep(ctx, pause);
  }
  logging::Errorf("RETRY: The policy job failed on device: {}, err {}", device_id, *last);
  return tl::unexpected(*last);
}

errors::Result<cgiHandler::Parameter> Handler::GetParameterRetried(const std::string& device_id,
                                                                   const std::string& name) const {
  // Retryer carries only a Status, so the value leaves the lambda through this variable and is
  // returned only after a success. A parameter the device lacks counts as success and is not
  // retried.
  cgiHandler::Parameter out;
  auto s = retryer(
      [&]() -> errors::Status {
        auto v = deps_.cgiParamHandler->GetParameter(device_id, name);
        if (!v) return tl::unexpected(v.error());
        out = *v;
        return errors::Ok();
      },
      kRetryCount, settings_.retryPause, device_id);
  if (!s) return tl::unexpected(s.error());
  return out;
}

errors::Status Handler::SetParameterRetried(const std::string& device_id, const std::string& name,
                                            const std::string& value) const {
  return retryer([&] { return deps_.cgiParamHandler->SetParameter(device_id, name, value); },
                 kRetryCount, settings_.retryPause, device_id);
}

// Needs a Handler owned by a shared_ptr, as shared_from_this throws otherwise; for the same reason
// it cannot be called from the constructor. Each call builds a new set of handlers.
std::vector<std::pair<std::shared_ptr<policy::SettingsHandler>, types::TarnSettings>>
Handler::MakeHandlers() {
  std::vector<std::pair<std::shared_ptr<policy::SettingsHandler>, types::TarnSettings>> out;
  // The member pointer picks the template field that belongs to the kind, so kind and field must
  // name the same setting in each row. The texts t and f are the parameter's values for true and
  // false, in that order.
  auto yes_no = [&](const TarnSettingsEnum& kind, const char* param, const char* t, const char* f,
                    std::optional<bool> types::TarnSettings::*field) {
    types::TarnSettings tmpl;
    tmpl.*field = true;
    out.emplace_back(std::make_shared<boolSettingHandler>(shared_from_this(), kind, param, t, f),
                     tmpl);
  };
  using S = types::TarnSettings;
  yes_no(TarnSettingsEnum::kBonjour, "Network.Bonjour.Enabled", "yes", "no", &S::Bonjour);
  yes_no(TarnSettingsEnum::kFtp, "Network.FTP.Enabled", "yes", "no", &S::Ftp);
  yes_no(TarnSettingsEnum::kSSH, "Network.SSH.Enabled", "yes", "no", &S::SSH);
  {
    types::TarnSettings tmpl;
    tmpl.PrumV2 = types::PRUMSetting::kOff;
    out.emplace_back(std::make_shared<prumSettingHandler>(shared_from_this()), tmpl);
  }
  yes_no(TarnSettingsEnum::kUpnp, "Network.UPnP.Enabled", "yes", "no", &S::Upnp);
  yes_no(TarnSettingsEnum::kUpnpNatTraversal, "Network.UPnP.NATTraversal.Enabled", "yes", "no",
         &S::UpnpNatTraversal);
  yes_no(TarnSettingsEnum::kZeroConf, "Network.ZeroConf.Enabled", "yes", "no", &S::ZeroConf);
  {
    types::TarnSettings tmpl;
    tmpl.HTTPAuthentication = types::HTTPAuthentication::kBasic;
    out.emplace_back(std::make_shared<httpAuthenticationSettingHandler>(shared_from_this()), tmpl);
  }
  // The two values are words here, not yes and no: true stands for "anonymous", false for
  // "password".
  yes_no(TarnSettingsEnum::kAnonymousLogin, "System.BoaProtViewer", "anonymous", "password",
         &S::AnonymousLogin);
  yes_no(TarnSettingsEnum::kSystemLog, "System.AccessLog", "On", "Off", &S::SystemLog);
  {
    types::TarnSettings tmpl;
    tmpl.Audio = true;
    // Audio spans several parameters, so it takes the list that AudioSettings returns instead of
    // one name with two texts.
    out.emplace_back(std::make_shared<listSettingHandler>(
                         shared_from_this(), TarnSettingsEnum::kAudio, AudioSettings()),
                     tmpl);
  }
  {
    types::TarnSettings tmpl;
    tmpl.RootPassword = "marker";
    out.emplace_back(std::make_shared<rootPasswordSetting>(shared_from_this()), tmpl);
  }
  return out;
}

void Handler::RegisterHandlers(policy::Handler& engine) {
  for (auto& [h, tmpl] : MakeHandlers()) engine.RegisterHandler(h, tmpl);
}

}  // namespace coresettings
