/*
 * Turns rule and policy names into typed values, display texts and release tracks, and converts,
 * prints and tests the firmware records. Name lookups scan two fixed tables by exact text, and
 * unmatched input gets a default instead of an error. A site rule becomes a policy type through a
 * chain of comparisons, and the policy table then gives that type's track. The tables are built on
 * first use and not changed afterwards, so pointers into them stay valid between calls.
 */
#include "types/firmware.h"

#include <fmt/format.h>

#include <array>

#include "base/text/text.h"
#include "base/utils/version.h"

namespace types {
namespace {

// A new rule needs an entry here and a larger array size. If the size grows without an entry, the
// last slot is a null pointer, which the lookup loops dereference.
const std::array<const RecommendedFirmwareRule*, 11>& AllRules() {
  static const std::array<const RecommendedFirmwareRule*, 11> rules = {
      &RecommendedFirmwareRule::kLTS,
      &RecommendedFirmwareRule::kLatest,
      &RecommendedFirmwareRule::kLatestLTS,
      &RecommendedFirmwareRule::kYuxMaster,
      &RecommendedFirmwareRule::kYuxWeeklyASAP,
      &RecommendedFirmwareRule::kBetaChannelASAP,
      &RecommendedFirmwareRule::kYuxWeeklyCandidate,
      &RecommendedFirmwareRule::kBetaChannelNightly,
      &RecommendedFirmwareRule::kLTS2020WeeklyCandidate,
      &RecommendedFirmwareRule::kLTS2022WeeklyCandidate,
      &RecommendedFirmwareRule::kLTS2024WeeklyCandidate,
  };
  return rules;
}

struct PolicyTypeInfo {
  const FirmwarePolicyType* type;
  const char* display;
  // Nightly and ASAP variants may share a track: both YUX weekly types give "master_weekly".
  const char* track;  // nullptr: none
};

const std::array<PolicyTypeInfo, 10>& PolicyTypes() {
  static const std::array<PolicyTypeInfo, 10> types = {{
      {&FirmwarePolicyType::kQivrRecommended, "QIVR_RECOMMENDED", nullptr},
      {&FirmwarePolicyType::kYuxMaster, "YUX Master (ASAP upgrade)", "master"},
      {&FirmwarePolicyType::kYuxWeekly, "YUX Weekly (ASAP upgrade)", "master_weekly"},
      {&FirmwarePolicyType::kYuxWeeklyNightly, "YUX Weekly (Nightly upgrade)", "master_weekly"},
      {&FirmwarePolicyType::kYuxWeeklyCandidate, "YUX Weekly Candidate (ASAP upgrade)",
       "weekly_candidate"},
      {&FirmwarePolicyType::kBetaChannel, "TARN OS beta (ASAP upgrade)", "Beta Channel"},
      {&FirmwarePolicyType::kBetaChannelNightly, "TARN OS beta (Nightly upgrade)", "Beta Channel"},
      {&FirmwarePolicyType::kLTS2020WeeklyCandidate, "LTS 2020 Weekly Candidate (ASAP upgrade)",
       "lts2020_weekly_candidate"},
      {&FirmwarePolicyType::kLTS2022WeeklyCandidate, "LTS 2022 Weekly Candidate (ASAP upgrade)",
       "lts2022_weekly_candidate"},
      {&FirmwarePolicyType::kLTS2024WeeklyCandidate, "LTS 2024 Weekly Candidate (ASAP upgrade)",
       "lts2024_weekly_candidate"},
  }};
  return types;
}

// Returns a pointer into the static table, or nullptr when no type has exactly this text.
const PolicyTypeInfo* FindPolicyType(std::string_view s) {
  for (const auto& info : PolicyTypes()) {
    if (*info.type == s) return &info;
  }
  return nullptr;
}

}  // namespace

std::string FirmwarePolicyType::DisplayName() const {
  const PolicyTypeInfo* info = FindPolicyType(*this);
  return info ? info->display : "Unknown";
}

RecommendedFirmwareRule ConvertStringToRecommendedFirmwareRule(std::string_view s) {
  for (const auto* r : AllRules()) {
    if (*r == s) return *r;
  }
  // An unknown text looks the same as a real "LTS" here; IsValidFirmwareRule tells them apart.
  return RecommendedFirmwareRule::kLTS;
}

bool IsValidFirmwareRule(std::string_view s) {
  for (const auto* r : AllRules()) {
    if (*r == s) return true;
  }
  return false;
}

// Needed because rule and policy texts can differ: "YUX_WEEKLY_ASAP" becomes "YUX_WEEKLY", while
// passing the rule text to ConvertStringToFirmwarePolicyType would give "QIVR_RECOMMENDED".
FirmwarePolicyType ConvertRecommendedFirmwareRuleToFirmwarePolicyType(
    const RecommendedFirmwareRule& rule) {
  using R = RecommendedFirmwareRule;
  using P = FirmwarePolicyType;
  if (rule == R::kYuxMaster) return P::kYuxMaster;
  if (rule == R::kYuxWeeklyASAP) return P::kYuxWeekly;
  if (rule == R::kBetaChannelASAP) return P::kBetaChannel;
  if (rule == R::kYuxWeeklyCandidate) return P::kYuxWeeklyCandidate;
  if (rule == R::kBetaChannelNightly) return P::kBetaChannelNightly;
  if (rule == R::kLTS2020WeeklyCandidate) return P::kLTS2020WeeklyCandidate;
  if (rule == R::kLTS2022WeeklyCandidate) return P::kLTS2022WeeklyCandidate;
  if (rule == R::kLTS2024WeeklyCandidate) return P::kLTS2024WeeklyCandidate;
  // LTS, LATEST and LATEST_LTS end here, as does any text outside the rules.
  return P::kQivrRecommended;
}

FirmwarePolicyType ConvertStringToFirmwarePolicyType(std::string_view s) {
  const PolicyTypeInfo* info = FindPolicyType(s);
  return info ? *info->type : FirmwarePolicyType::kQivrRecommended;
}

std::optional<std::string> GetTrackFromPolicyType(const FirmwarePolicyType& t) {
  const PolicyTypeInfo* info = FindPolicyType(t);
  // The null track must be caught before the std::string is built from it.
  if (info == nullptr || info->track == nullptr) return std::nullopt;
  return std::string(info->track);
}

SelectableFirmware DesiredFirmware::Selectable() const {
  SelectableFirmware s;
  s.Version = Version.value_or("");
  s.URLToBin = URLToBin.value_or("");
  s.APIKeyToBin = APIKeyToBin.value_or("");
  s.Hash = Hash.value_or("");
  s.BuildStage = BuildStage.value_or("");
  return s;
}

// The key shows as "***" even when it is absent, so this text does not tell whether one is set.
std::string DesiredFirmware::String() const {
  return fmt::format(
      "types.DesiredFirmware{{Version:{}, URLToBin:{}, APIKeyToBin:{}, Hash:{}, BuildStage:{}}}",
      text::Quote(Version.value_or("")), text::Quote(URLToBin.value_or("")), text::Quote("***"),
      text::Quote(Hash.value_or("")), text::Quote(BuildStage.value_or("")));
}

bool SelectableFirmware::WillRollback(const std::optional<std::string>& inactive) const {
  return inactive && *inactive == Version;
}

// With current "11.0.0" and target "10.1.0", the result is true if the inactive version is
// "10.5.0" or absent, and false if it is "10.1.0", since that is a rollback. An absent current
// version is compared as empty text.
bool SelectableFirmware::WillFactoryDefault(const std::optional<std::string>& current,
                                            const std::optional<std::string>& inactive) const {
  const bool lower = utils::CompareVersion(Version, current.value_or("")) < 0;
  return lower && (!inactive || *inactive != Version);
}

// Sets all five optionals, even from empty strings, so a field absent before Selectable() comes
// back present but empty.
DesiredFirmware SelectableFirmware::DesiredFirmware() const {
  // The types:: prefix is required, as the plain name means this method here.
  types::DesiredFirmware d;
  d.Version = Version;
  d.URLToBin = URLToBin;
  d.APIKeyToBin = APIKeyToBin;
  d.Hash = Hash;
  d.BuildStage = BuildStage;
  return d;
}

std::string SelectableFirmware::String() const {
  return fmt::format(
      "{{Version:{} URLToBin:{} APIKeyToBin:{} Hash:{} Track:{} Category:{} FirmwareID:{} "
      "ReleaseNotesPath:{} BuildStage:{}}}",
      Version, URLToBin, APIKeyToBin.empty() ? "" : "***", Hash, Track, Category.str(), FirmwareID,
      ReleaseNotesPath, BuildStage);
}

// PENDING and RETRY do not count as ongoing, nor does an absent state, which is tested first so
// that the optional is not dereferenced empty.
bool FirmwareDeploy::IsOngoing() const {
  return State &&
         (*State == FirmwareDeployState::kSending || *State == FirmwareDeployState::kStarted ||
          *State == FirmwareDeployState::kWaitForOnline);
}

}  // namespace types
