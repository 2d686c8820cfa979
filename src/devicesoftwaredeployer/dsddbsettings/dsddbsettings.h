// The deployer's three site-wide settings in the database's key/value bucket, stored as JSON:
// whether the tracked device OS releases are used, the recommended firmware rule and the
// firmware policy type a device-hosted site follows. Every read goes to the database (no
// cache), so a change counts at the next decision.
//
// Writes never report failure (a failed store is a warning, a failed commit the database
// layer's error log); reads fall back to the defaults ("false", "LTS", "QIVR_RECOMMENDED")
// with a warning for every failure other than an absent key. A transaction that cannot
// begin, or a rollback that fails, ends the process.
//
// Thread-safety: every call uses a transaction of its own; two writers of one key leave the
// later commit's value.
#pragma once

#include <optional>
#include <string_view>

#include "base/errors/errors.h"
#include "database/sql/db.h"
#include "types/firmware.h"

namespace dsddbsettings {

inline constexpr const char* kKeyUseTrackedTarnOs = "DSD.UseTrackedTarnOs";
inline constexpr const char* kKeyRecommendedFirmwareRule = "DSD.RecommendedFirmwareRule";
inline constexpr const char* kKeyFirmwarePolicyType = "DSD.FirmwarePolicyType";
// The command-line flags' value when they are not given.
inline constexpr const char* kNoValue = "_NO_VALUE_";

void SaveUseTrackedTarnOs(sql::DB& db, bool flag);
bool GetUseTrackedTarnOs(sql::DB& db);

// Texts that are no rule name are stored as "LTS".
void SaveRecommendedFirmwareRule(sql::DB& db, std::string_view rule);
types::RecommendedFirmwareRule GetRecommendedFirmwareRule(sql::DB& db);

// Stores the firmware policy type the rule stands for.
void SetPolicyType(sql::DB& db, std::string_view rule);
// The stored type ("QIVR_RECOMMENDED" for anything unknown). With nothing stored, the
// value-not-found error comes along with "QIVR_RECOMMENDED"; so does any other read error.
struct PolicyTypeResult {
  types::FirmwarePolicyType type;
  std::optional<errors::Error> error;
};
PolicyTypeResult GetPolicyType(sql::DB& db);

// For a pre-release rule only: stores its policy type and reads it back. The rule itself is
// not stored.
errors::Status SetFirmwarePolicyForDeviceHost(sql::DB& db, std::string_view rule);

// The flags `recommended_fw_rule` and `use_tracked_tarnos`: a value other than the marker
// replaces what is stored.
void HandleCommandLineParameters(sql::DB& db, std::string_view rule, std::string_view tracked_os,
                                 std::string_view no_value = kNoValue);

}  // namespace dsddbsettings
