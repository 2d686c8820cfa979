/*
 * Keeps the accounts and their passwords in a single policy with a fixed ID and serves that
 * policy's DeviceAccounts setting. SetAccountInPasswordPolicy writes an account into the policy;
 * ExecuteCheck then tries the stored passwords on a device, and ExecuteAdjust updates them where
 * the account exists. The outcomes end up as statuses on the policy's device connections, which
 * ListAccountsInPasswordPolicy counts. The store is shared by these paths, so the methods hand
 * nothing to each other in memory.
 */
#include "deviceaccount/deviceaccount.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devices/handler.h"

namespace deviceaccount {

using policy::AdjustResult;
using policy::CheckResult;
using policy::DeviceAdjustStatus;
using policy::DeviceCheckStatus;

namespace {

// Compared exactly, including case, so "Root" is accepted as an ordinary account name.
constexpr char kRootUser[] = "root";

// Builds the policy with an account map and a connection list that are present but empty, so the
// setting counts as used before the first account is in it.
types::Policy NewAccountPolicy() {
  types::Policy p;
  p.ID = kPolicyID;
  p.Name = kPolicyName;
  p.Manual = false;
  p.Hidden = true;
  types::TarnSettings s;
  s.DeviceAccounts = types::DeviceAccountSetting{};
  p.Settings = s;
  p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
  return p;
}

// Ends a transaction that has changed nothing; a failure here ends the process.
void RollbackRead(eventsource::Transaction& tx) {
  if (auto r = tx.Rollback(); !r) logging::Panicf("{}", r.error());
}

}  // namespace

Handler::Handler(eventsource::Handler& eventsource, std::shared_ptr<policyHandler> policies,
                 std::shared_ptr<devicesHandler> devices, std::shared_ptr<usersHandler> users)
    : eventsource_(eventsource),
      policyHandler_(std::move(policies)),
      devicesHandler_(std::move(devices)),
      usersHandler_(std::move(users)) {}

Handler::~Handler() { Stop(); }

// Safe to repeat: a second call, such as the destructor's after an explicit Stop, finds an empty
// list and does nothing.
void Handler::Stop() {
  for (auto& f : observers_) f.Stop();
  observers_.clear();
}

CheckResult Handler::ExecuteCheck(std::stop_token ctx, const std::string& device_id,
                                  const types::Policy& policy) {
  const auto& settings = policy.Settings;
  // Comes before the device look-up, so with no accounts to check even an unknown device ID gives
  // a match.
  if (!settings || !settings->DeviceAccounts ||
      settings->DeviceAccounts->AccountPasswords.empty()) {
    return {DeviceCheckStatus::kDeviceSettingMatch, ""};
  }
  auto device = devicesHandler_->GetDevice(device_id);
  if (!device) {
    return {DeviceCheckStatus::kDeviceSettingCheckFailed,
            fmt::format("Could not find device {}", device_id)};
  }
  for (const auto& [user, password] : settings->DeviceAccounts->AccountPasswords) {
    auto ok = devicesHandler_->CheckDeviceCredentials(ctx, *device, user, password);
    // An error means the question got no answer and fails the check; a plain false means the
    // password is wrong and asks for an adjust. The first wrong password is enough, since the
    // adjust goes through the whole map anyway.
    if (!ok) return {DeviceCheckStatus::kDeviceSettingCheckFailed, ok.error().Message()};
    if (!*ok) return {DeviceCheckStatus::kDeviceSettingMismatchAdjust, ""};
  }
  return {DeviceCheckStatus::kDeviceSettingMatch, ""};
}

// Goes through the accounts without looking at the last check result, so passwords that already
// match are set again. A request error returns at once and earlier updates stay: if the second of
// three accounts fails, the first has its new password and the third is untouched.
AdjustResult Handler::ExecuteAdjust(std::stop_token ctx, const std::string& device_id,
                                    const types::Policy& policy, const CheckResult&) {
  // Looked up before the settings, unlike in ExecuteCheck, so an unknown device fails here even
  // when there is nothing to apply.
  auto device = devicesHandler_->GetDevice(device_id);
  if (!device) {
    return {DeviceAdjustStatus::kDeviceAdjustFailed,
            fmt::format("Could not find device {}", device_id)};
  }
  if (!policy.Settings || !policy.Settings->DeviceAccounts) {
    return {DeviceAdjustStatus::kDeviceAdjustSuccess, ""};
  }
  std::vector<std::string> missing;
  for (const auto& [user, password] : policy.Settings->DeviceAccounts->AccountPasswords) {
    auto target = devices::ToZemraDevice(*device);
    auto has = usersHandler_->DoesDeviceHaveUser(ctx, user, target);
    if (!has) {
      return {DeviceAdjustStatus::kDeviceAdjustFailed,
              fmt::format("[{}] DoesDeviceHaveUser failed. {}", device_id, has.error())};
    }
    if (!*has) {
      // Remembered rather than returned, so the accounts that do exist still get their passwords.
      missing.push_back(text::Quote(user));
      continue;
    }
    if (auto s = usersHandler_->Update(ctx, target, user, password); !s) {
      return {DeviceAdjustStatus::kDeviceAdjustFailed,
              fmt::format("[{}] Update password failed. {}", device_id, s.error())};
    }
    logging::Infof("[{}] Password updated for {}", device_id, text::Quote(user));
  }
  // The account cannot be kept on a device that does not have it: say so rather than let
  // the pair count as applied.
  if (!missing.empty()) {
    return {DeviceAdjustStatus::kDeviceAdjustFailed,
            fmt::format("[{}] device has no account {}", device_id, fmt::join(missing, ", "))};
  }
  return {DeviceAdjustStatus::kDeviceAdjustSuccess, ""};
}

// The template has DeviceAccounts set and nothing else, which marks the setting this handler
// serves. shared_from_this throws if no shared_ptr owns the handler.
void Handler::RegisterHandlers(policyHandler& engine) {
  types::TarnSettings tmpl;
  tmpl.DeviceAccounts = types::DeviceAccountSetting{};
  engine.RegisterHandler(shared_from_this(), tmpl);
}

// Looks for the policy and creates it in one write transaction, so both steps belong together. An
// existing policy is left untouched.
void Handler::ensurePasswordPolicyExists() {
  auto tx = eventsource_.MustBegin(true);
  types::Policy p;
  if (tx.Get(kPolicyID, &p)) {
    RollbackRead(tx);
    return;
  }
  tx.MustPut(NewAccountPolicy());
  tx.MustCommit();
}

errors::Status Handler::SetAccountInPasswordPolicy(std::stop_token, const std::string& username,
                                                   const std::string& password) {
  // Refused before the policy is ensured, so a refusal leaves no empty policy behind.
  if (username == kRootUser) return errors::Fail("operation on root account is not allowed");
  ensurePasswordPolicyExists();
  // A second transaction, opened only after ensurePasswordPolicyExists has finished its own. The
  // policy is read again here because that call returns nothing.
  auto tx = eventsource_.MustBegin(true);
  types::Policy p;
  if (auto s = tx.Get(kPolicyID, &p); !s) return tl::unexpected(s.error());
  if (!p.Settings) p.Settings = types::TarnSettings{};
  if (!p.Settings->DeviceAccounts) p.Settings->DeviceAccounts = types::DeviceAccountSetting{};
  // Inserts a new name or overwrites the password of a known one; the other accounts stay as they
  // are.
  p.Settings->DeviceAccounts->AccountPasswords[username] = password;
  if (auto s = tx.Put(p); !s) return tl::unexpected(s.error());
  tx.MustCommit();
  logging::Infof("Updated {} with new account to maintain: {}", text::Quote(p.PolicyName()),
                 text::Quote(username));
  return errors::Ok();
}

errors::Result<std::vector<AccountPasswordPolicyStatus>> Handler::ListAccountsInPasswordPolicy(
    std::stop_token) {
  types::Policy p;
  {
    auto tx = eventsource_.MustBegin(false);
    auto s = tx.Get(kPolicyID, &p);
    // Rolled back before the result is looked at, so none of the returns below leaves the
    // transaction open.
    RollbackRead(tx);
    if (!s) {
      // No policy means that no account has been set yet, which is an empty list and not an error.
      if (s.error().Is(eventsource::ErrNotFound)) return std::vector<AccountPasswordPolicyStatus>{};
      return tl::unexpected(s.error());
    }
  }
  std::vector<AccountPasswordPolicyStatus> out;
  // Without connected devices there are no rows, even when the policy holds accounts.
  if (!p.DeviceConnections || p.DeviceConnections->empty()) return out;
  // Any other status is left out of both counts: one applied, one applied with error and one
  // pending device give 1 and 1, not a total of 3.
  std::int64_t ok = 0, failed = 0;
  for (const auto& c : *p.DeviceConnections) {
    if (c.Status == types::PolicyStatus::kApplied) ++ok;
    if (c.Status == types::PolicyStatus::kAppliedWithError) ++failed;
  }
  if (!p.Settings || !p.Settings->DeviceAccounts) return out;
  for (const auto& [user, _] : p.Settings->DeviceAccounts->AccountPasswords) {
    out.push_back({user, ok, failed});
  }
  return out;
}

}  // namespace deviceaccount
