// Firmware records kept in a device record: what runs, what the catalogue recommends, what a
// user selected, what the device should run and how a deployment went; with the names of
// the recommendation rules and firmware policy types. The rules that pick versions from the
// model catalogue are in devicemodel.h.
//
// Texts for logs mask the download keys (APIKeyToBin). Plain values.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timeutil/time.h"
#include "eventsource/describe.h"
#include "types/texttype.h"

namespace types {

// ---- names ----

// How the recommended firmware of a model is chosen.
struct RecommendedFirmwareRule : std::string {
  TYPES_TEXT_TYPE_BODY(RecommendedFirmwareRule)
  static const RecommendedFirmwareRule kLTS, kLatest, kLatestLTS, kYuxMaster, kYuxWeeklyASAP,
      kBetaChannelASAP, kYuxWeeklyCandidate, kBetaChannelNightly, kLTS2020WeeklyCandidate,
      kLTS2022WeeklyCandidate, kLTS2024WeeklyCandidate;
};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kLTS{"LTS"};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kLatest{"LATEST"};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kLatestLTS{"LATEST_LTS"};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kYuxMaster{"YUX_MASTER"};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kYuxWeeklyASAP{"YUX_WEEKLY_ASAP"};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kBetaChannelASAP{"BETA_CHANNEL_ASAP"};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kYuxWeeklyCandidate{
    "YUX_WEEKLY_CANDIDATE"};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kBetaChannelNightly{
    "BETA_CHANNEL_NIGHTLY"};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kLTS2020WeeklyCandidate{
    "LTS_2020_WEEKLY_CANDIDATE"};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kLTS2022WeeklyCandidate{
    "LTS_2022_WEEKLY_CANDIDATE"};
inline const RecommendedFirmwareRule RecommendedFirmwareRule::kLTS2024WeeklyCandidate{
    "LTS_2024_WEEKLY_CANDIDATE"};

// The rule of a firmware policy: the released versions under the site's rule, or one
// pre-release track.
struct FirmwarePolicyType : std::string {
  TYPES_TEXT_TYPE_BODY(FirmwarePolicyType)
  static const FirmwarePolicyType kQivrRecommended, kYuxMaster, kYuxWeekly, kYuxWeeklyNightly,
      kYuxWeeklyCandidate, kBetaChannel, kBetaChannelNightly, kLTS2020WeeklyCandidate,
      kLTS2022WeeklyCandidate, kLTS2024WeeklyCandidate;

  // "YUX Weekly (ASAP upgrade)", ...; "Unknown" for any other text.
  std::string DisplayName() const;
};
inline const FirmwarePolicyType FirmwarePolicyType::kQivrRecommended{"QIVR_RECOMMENDED"};
inline const FirmwarePolicyType FirmwarePolicyType::kYuxMaster{"YUX_MASTER"};
inline const FirmwarePolicyType FirmwarePolicyType::kYuxWeekly{"YUX_WEEKLY"};
inline const FirmwarePolicyType FirmwarePolicyType::kYuxWeeklyNightly{"YUX_WEEKLY_NIGHTLY"};
inline const FirmwarePolicyType FirmwarePolicyType::kYuxWeeklyCandidate{"YUX_WEEKLY_CANDIDATE"};
inline const FirmwarePolicyType FirmwarePolicyType::kBetaChannel{"Beta Channel"};
inline const FirmwarePolicyType FirmwarePolicyType::kBetaChannelNightly{"Beta Channel Nightly"};
inline const FirmwarePolicyType FirmwarePolicyType::kLTS2020WeeklyCandidate{
    "LTS_2020_WEEKLY_CANDIDATE"};
inline const FirmwarePolicyType FirmwarePolicyType::kLTS2022WeeklyCandidate{
    "LTS_2022_WEEKLY_CANDIDATE"};
inline const FirmwarePolicyType FirmwarePolicyType::kLTS2024WeeklyCandidate{
    "LTS_2024_WEEKLY_CANDIDATE"};

// The text when it is one of the eleven rules (exact case), else "LTS".
RecommendedFirmwareRule ConvertStringToRecommendedFirmwareRule(std::string_view s);
bool IsValidFirmwareRule(std::string_view s);
// The policy type a site rule stands for; "QIVR_RECOMMENDED" for the released-version rules.
FirmwarePolicyType ConvertRecommendedFirmwareRuleToFirmwarePolicyType(
    const RecommendedFirmwareRule& rule);
// The text when it is a pre-release policy type, else "QIVR_RECOMMENDED".
FirmwarePolicyType ConvertStringToFirmwarePolicyType(std::string_view s);
// The pre-release track a policy type reads ("master_weekly"); none for "QIVR_RECOMMENDED"
// and unknown types.
std::optional<std::string> GetTrackFromPolicyType(const FirmwarePolicyType& t);

struct FirmwareSelectionCategory : std::string {
  TYPES_TEXT_TYPE_BODY(FirmwareSelectionCategory)
  static const FirmwareSelectionCategory kRecommended, kSupported, kNotSupported, kUnknown;
};
inline const FirmwareSelectionCategory FirmwareSelectionCategory::kRecommended{"RECOMMENDED"};
inline const FirmwareSelectionCategory FirmwareSelectionCategory::kSupported{"SUPPORTED"};
inline const FirmwareSelectionCategory FirmwareSelectionCategory::kNotSupported{"NOT_SUPPORTED"};
// What a deployment records when it has no category for its target version.
inline const FirmwareSelectionCategory FirmwareSelectionCategory::kUnknown{"UNKNOWN"};

struct FirmwareDeployState : std::string {
  TYPES_TEXT_TYPE_BODY(FirmwareDeployState)
  static const FirmwareDeployState kPending, kStarted, kSending, kWaitForOnline, kRetry, kCompleted,
      kFailed, kCanceled;
};
inline const FirmwareDeployState FirmwareDeployState::kPending{"PENDING"};
inline const FirmwareDeployState FirmwareDeployState::kStarted{"STARTED"};
inline const FirmwareDeployState FirmwareDeployState::kSending{"SENDING"};
inline const FirmwareDeployState FirmwareDeployState::kWaitForOnline{"WAIT_FOR_ONLINE"};
inline const FirmwareDeployState FirmwareDeployState::kRetry{"RETRY"};
inline const FirmwareDeployState FirmwareDeployState::kCompleted{"COMPLETED"};
inline const FirmwareDeployState FirmwareDeployState::kFailed{"FAILED"};
inline const FirmwareDeployState FirmwareDeployState::kCanceled{"CANCELED"};

struct FirmwareDeployStatusCategory : std::string {
  TYPES_TEXT_TYPE_BODY(FirmwareDeployStatusCategory)
  static const FirmwareDeployStatusCategory kSuccess, kNotRetrieved, kNotDelivered, kNotApplied;
};
inline const FirmwareDeployStatusCategory FirmwareDeployStatusCategory::kSuccess{"SUCCESS"};
inline const FirmwareDeployStatusCategory FirmwareDeployStatusCategory::kNotRetrieved{
    "NOT_RETRIEVED"};
inline const FirmwareDeployStatusCategory FirmwareDeployStatusCategory::kNotDelivered{
    "NOT_DELIVERED"};
inline const FirmwareDeployStatusCategory FirmwareDeployStatusCategory::kNotApplied{"NOT_APPLIED"};

struct FirmwareDeploymentType : std::string {
  TYPES_TEXT_TYPE_BODY(FirmwareDeploymentType)
  static const FirmwareDeploymentType kUpgrade, kDowngrade, kRollback;
};
inline const FirmwareDeploymentType FirmwareDeploymentType::kUpgrade{"UPGRADE"};
inline const FirmwareDeploymentType FirmwareDeploymentType::kDowngrade{"DOWNGRADE"};
inline const FirmwareDeploymentType FirmwareDeploymentType::kRollback{"ROLLBACK"};

// ---- records ----

struct SelectableFirmware;

// The firmware a device should run (all fields present once it is set).
struct DesiredFirmware {
  std::optional<std::string> Version;
  std::optional<std::string> URLToBin;
  std::optional<std::string> APIKeyToBin;
  std::optional<std::string> Hash;
  std::optional<std::string> BuildStage;

  // The five fields copied (absent ones empty), the others empty.
  types::SelectableFirmware Selectable() const;
  // "types.DesiredFirmware{Version:"..", URLToBin:"..", APIKeyToBin:"***", Hash:"..",
  // BuildStage:".."}": the key always masked.
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(DesiredFirmware, (), (Version, URLToBin, APIKeyToBin, Hash, BuildStage))

// One version a device may be given, with its category under the site's rule.
struct SelectableFirmware {
  std::string Version;
  std::string URLToBin;
  std::string APIKeyToBin;
  std::string Hash;
  std::string Track;
  FirmwareSelectionCategory Category;
  std::int64_t FirmwareID = 0;
  std::string ReleaseNotesPath;
  std::string BuildStage;

  // The inactive (previous) firmware is this version.
  bool WillRollback(const std::optional<std::string>& inactive) const;
  // A downgrade that is not a rollback, reachable only through a factory default.
  bool WillFactoryDefault(const std::optional<std::string>& current,
                          const std::optional<std::string>& inactive) const;
  types::DesiredFirmware DesiredFirmware() const;
  // Every field by name; APIKeyToBin "***" when set.
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(SelectableFirmware, (),
                      (Version, URLToBin, APIKeyToBin, Hash, Track, Category, FirmwareID,
                       ReleaseNotesPath, BuildStage))

struct FirmwareTrack {
  std::string Name;
  bool IsLatest = false;
  std::string LatestVersion;
};
BOOST_DESCRIBE_STRUCT(FirmwareTrack, (), (Name, IsLatest, LatestVersion))

// Release-track information of the running firmware.
struct FirmwareInformation {
  std::optional<FirmwareTrack> Track;
  bool IsLatest = false;
  std::optional<std::string> LatestVersion;
  bool IsUnknown = false;
};
BOOST_DESCRIBE_STRUCT(FirmwareInformation, (), (Track, IsLatest, LatestVersion, IsUnknown))

// Firmware selection state of a device.
struct Firmware {
  std::optional<SelectableFirmware> Selected;  // chosen by a user for a manual policy
  std::optional<timeutil::Time> LastUpgradeAt;
  std::optional<SelectableFirmware> RecommendedSelectable;
  bool HasAvailableRecommendedUpgrade = false;
  bool IsUnsupported = false;
};
BOOST_DESCRIBE_STRUCT(Firmware, (),
                      (Selected, LastUpgradeAt, RecommendedSelectable,
                       HasAvailableRecommendedUpgrade, IsUnsupported))

// The current or last firmware deployment of a device.
struct FirmwareDeploy {
  std::optional<std::string> FromVersion;
  std::optional<std::string> ToVersion;
  FirmwareDeploymentType Type;
  FirmwareSelectionCategory FirmwareCategory;
  std::optional<FirmwareDeployStatusCategory> StatusCategory;
  std::optional<FirmwareDeployState> State;
  std::optional<timeutil::Time> StateChanged;
  std::optional<timeutil::Time> StartTime;
  std::int64_t Duration = 0;
  std::optional<std::string> Status;
  std::int64_t TryCount = 0;
  std::optional<std::string> BuildStage;

  // State is one of SENDING, STARTED, WAIT_FOR_ONLINE.
  bool IsOngoing() const;
};
BOOST_DESCRIBE_STRUCT(FirmwareDeploy, (),
                      (FromVersion, ToVersion, Type, FirmwareCategory, StatusCategory, State,
                       StateChanged, StartTime, Duration, Status, TryCount, BuildStage))

}  // namespace types

TYPES_FORMAT_AS_STRING(types::DesiredFirmware);
TYPES_FORMAT_AS_STRING(types::SelectableFirmware);
