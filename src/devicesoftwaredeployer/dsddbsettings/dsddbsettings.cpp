/*
 * Text settings are converted to known names and passed through two templates: one writes a JSON
 * value in a writable transaction, the other reads it in a read-only one. The conversion runs on
 * reading as well as on writing, so a stored text that is no known name still reads as a default.
 * Saving returns nothing to the caller, so the device-host path reads its own write back to learn
 * whether it took effect.
 */
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"

#include <string>

#include "base/log/log.h"
#include "base/text/text.h"
#include "database/sql/bucket.h"

namespace dsddbsettings {
namespace {

template <class T>
void SaveDBSetting(sql::DB& db, const char* key, const T& value) {
  auto tx = db.MustBegin(true);
  if (auto s = tx.SetJSONValue(key, value); !s) {
    logging::Warnf("Save {} SetJSONValue error: {}", key, s.error());
    tx.MustRollback();
    return;
  }
  (void)tx.Commit();  // the database layer logs a failed commit
  tx.MustRollback();  // nothing after a commit; ends a transaction the commit left open
}

// The stored value; absent is not logged, every other failure is.
template <class T>
std::optional<T> ReadDBSetting(sql::DB& db, const char* key, std::optional<errors::Error>* err) {
  auto tx = db.MustBegin(false);
  T value{};
  auto got = tx.GetJSONValue(key, value);
  // A read has nothing to commit, so the transaction ends before the outcome is looked at, which
  // covers success and failure alike.
  tx.MustRollback();
  if (!got) {
    if (!got.error().Is(sql::ErrValueNotFound))
      logging::Warnf("Get {} error: {}", key, got.error());
    // The absent case is handed out too, although it is not logged; GetPolicyType relies on this
    // to tell "nothing stored" from a stored default.
    if (err) *err = got.error();
    return std::nullopt;
  }
  return value;
}

// Unknown texts convert to LTS, so a misspelt rule counts as a release rule here.
bool IsReleaseRule(const types::RecommendedFirmwareRule& r) {
  using R = types::RecommendedFirmwareRule;
  return r == R::kLTS || r == R::kLatest || r == R::kLatestLTS;
}

}  // namespace

void SaveUseTrackedTarnOs(sql::DB& db, bool flag) { SaveDBSetting(db, kKeyUseTrackedTarnOs, flag); }

bool GetUseTrackedTarnOs(sql::DB& db) {
  return ReadDBSetting<bool>(db, kKeyUseTrackedTarnOs, nullptr).value_or(false);
}

void SaveRecommendedFirmwareRule(sql::DB& db, std::string_view rule) {
  SaveDBSetting(db, kKeyRecommendedFirmwareRule,
                std::string(types::ConvertStringToRecommendedFirmwareRule(rule)));
}

types::RecommendedFirmwareRule GetRecommendedFirmwareRule(sql::DB& db) {
  auto stored = ReadDBSetting<std::string>(db, kKeyRecommendedFirmwareRule, nullptr);
  // A missing or unreadable value is converted like any text that is no rule name and comes out as
  // LTS, as a stored "FASTEST" does.
  return types::ConvertStringToRecommendedFirmwareRule(stored.value_or(""));
}

void SetPolicyType(sql::DB& db, std::string_view rule) {
  auto type = types::ConvertRecommendedFirmwareRuleToFirmwarePolicyType(
      types::ConvertStringToRecommendedFirmwareRule(rule));
  SaveDBSetting(db, kKeyFirmwarePolicyType, std::string(type));
}

PolicyTypeResult GetPolicyType(sql::DB& db) {
  PolicyTypeResult out{types::FirmwarePolicyType::kQivrRecommended, std::nullopt};
  auto stored = ReadDBSetting<std::string>(db, kKeyFirmwarePolicyType, &out.error);
  if (stored) out.type = types::ConvertStringToFirmwarePolicyType(*stored);
  return out;
}

errors::Status SetFirmwarePolicyForDeviceHost(sql::DB& db, std::string_view rule_text) {
  auto rule = types::ConvertStringToRecommendedFirmwareRule(rule_text);
  // The refusal comes before any write, so the stored type stays as it was. "nightly" converts to
  // LTS and is refused; "YUX_WEEKLY_ASAP" goes on and is stored as "YUX_WEEKLY".
  if (IsReleaseRule(rule)) return errors::Fail("track for recommended rule is not on alpha track");
  SetPolicyType(db, rule_text);
  // SetPolicyType cannot report a failed write; one shows here as a read error or as a type that
  // differs from the wanted one.
  auto got = GetPolicyType(db);
  if (got.error) return errors::Failf("failed to get policy: {}", got.error->Message());
  if (got.type != types::ConvertRecommendedFirmwareRuleToFirmwarePolicyType(rule)) {
    return errors::Fail("failed to retrieve correct policyType");
  }
  return {};
}

void HandleCommandLineParameters(sql::DB& db, std::string_view rule, std::string_view tracked_os,
                                 std::string_view no_value) {
  // Only the marker means "not given", so an empty flag text is an override as well and stores
  // LTS.
  if (rule != no_value) {
    logging::Infof("Overriding RecommendedFirmwareRule: {}", text::Quote(rule));
    SaveRecommendedFirmwareRule(db, rule);
  }
  if (tracked_os != no_value) {
    logging::Infof("Overriding UseTrackedTarnOs: {}", text::Quote(tracked_os));
    // The match is exact: "True" and "1" end in the last branch and leave the stored value alone.
    if (tracked_os == "true") {
      SaveUseTrackedTarnOs(db, true);
    } else if (tracked_os == "false") {
      SaveUseTrackedTarnOs(db, false);
    } else {
      logging::Infof("Unknown use_tracked_tarnos setting {}. Ignoring it.",
                     text::Quote(tracked_os));
    }
  }
}

}  // namespace dsddbsettings
