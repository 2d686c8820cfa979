/*
 * Turns a device, its model's firmware lists and a rule into firmware choices, and renders the
 * model records as text. SelectableFirmwareForDevice labels the released versions first and
 * filters second; RecommendedFirmware and HasUnsupportedFirmware read its result.
 * DesiredFirmwareForDevice picks straight from Final or Daily instead, so under the same rule it
 * can name another version than the one labelled recommended. Both paths rely on Final running
 * from oldest to newest.
 */
#include "types/devicemodel.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/version.h"

namespace types {
namespace {

// A device on this firmware or newer is never offered anything older.
constexpr const char* kMinimumVersionFloor = "10.11.0";

// Strict: an equal version is not lower, so the current version passes the downgrade checks built
// on this.
bool Lower(std::string_view v, std::string_view current) {
  return utils::CompareVersion(v, current) < 0;
}

std::string OrNil(const std::optional<std::string>& v) { return v ? *v : "<nil>"; }

}  // namespace

std::string HardwareID::MajorHardwareID() const { return substr(0, find('.')); }

SelectableFirmware FirmwareInfo::ToSelectableFirmware() const {
  SelectableFirmware s;
  s.Version = Version;
  s.URLToBin = URLToBin;
  s.APIKeyToBin = APIKeyToBin;
  s.Hash = Hash;
  s.Track = Track;
  s.FirmwareID = FirmwareID;
  s.ReleaseNotesPath = ReleaseNotesPath;
  s.BuildStage = BuildStage;
  return s;
}

// Order matters: the same items in another order are unequal. The size check also keeps the index
// valid for both vectors.
bool ModelReplacement::Equal(const ModelReplacement& o) const {
  if (Status != o.Status || Replacements.size() != o.Replacements.size()) return false;
  for (std::size_t i = 0; i < Replacements.size(); ++i) {
    if (Replacements[i].ModelName != o.Replacements[i].ModelName ||
        Replacements[i].ProductID != o.Replacements[i].ProductID) {
      return false;
    }
  }
  return true;
}

std::string ModelReplacement::String() const {
  if (Replacements.empty()) return "";
  std::string items;
  for (const auto& r : Replacements) {
    if (!items.empty()) items += ' ';
    items += fmt::format("{{ModelName:{} ProductID:{}}}", r.ModelName, r.ProductID);
  }
  return fmt::format("{{ModelReplacement: [{}] status {}}}", items, Status.str());
}

std::string DeviceModelBySalesUnit::String() const {
  return fmt::format(
      "{{SalesUnitID: {} ModelName:{} Version:{} ProductVariantID:{} EndOfLife:{} "
      "EndOfSupport:{} ModelReplacement {}}}",
      SalesUnitID, ModelName ? ModelName->str() : std::string("<nil>"), Version,
      ProductVariantID ? std::to_string(*ProductVariantID) : std::string("<nil>"), OrNil(EndOfLife),
      OrNil(EndOfSupport), ModelReplacement ? ModelReplacement->String() : "");
}

std::vector<SelectableFirmware> DeviceWithModel::SelectableFirmwareForDevice(
    bool skip_current, bool skip_older, const RecommendedFirmwareRule& rule) const {
  std::vector<SelectableFirmware> out;
  // Past this check Final has at least one entry, which the back() calls below need.
  if (!Model || !FirmwareVersion || !Model->Firmware || Model->Firmware->Final.empty()) {
    return out;
  }
  const std::string& current = *FirmwareVersion;
  const auto& final = Model->Firmware->Final;
  out.reserve(final.size());

  // Walking up from the oldest, the first latest entry not below current is recommended, the
  // shortest step up: from 9.80.1, with 9.80.3 and 10.12.1 both latest, it is 9.80.3.
  if (rule == RecommendedFirmwareRule::kLTS) {
    bool recommended = false;
    for (const auto& e : final) {
      SelectableFirmware s = e.ToSelectableFirmware();
      if (!e.IsLatest) {
        s.Category = FirmwareSelectionCategory::kNotSupported;
      } else if (!recommended && !Lower(e.Version, current)) {
        s.Category = FirmwareSelectionCategory::kRecommended;
        recommended = true;
      } else {
        s.Category = FirmwareSelectionCategory::kSupported;
      }
      out.push_back(std::move(s));
    }
  } else {
    // Rules other than kLatestLTS recommend the newest entry, pre-release rules included.
    // kLatestLTS walks down from the newest to a latest entry and stops below current, keeping the
    // newest as its answer if none turned up.
    std::string recommended = final.back().Version;
    if (rule == RecommendedFirmwareRule::kLatestLTS) {
      for (auto it = final.rbegin(); it != final.rend(); ++it) {
        if (Lower(it->Version, current)) break;
        if (it->IsLatest) {
          recommended = it->Version;
          break;
        }
      }
    }
    for (const auto& e : final) {
      SelectableFirmware s = e.ToSelectableFirmware();
      if (e.Version == recommended) {
        s.Category = FirmwareSelectionCategory::kRecommended;
      } else if (e.IsLatest) {
        s.Category = FirmwareSelectionCategory::kSupported;
      } else {
        s.Category = FirmwareSelectionCategory::kNotSupported;
      }
      out.push_back(std::move(s));
    }
    // Takes effect only under kLatestLTS, because otherwise the newest entry is the recommended
    // one. With 11.0.1 not latest and 10.12.1 recommended, 11.0.1 is raised to supported.
    if (out.back().Category == FirmwareSelectionCategory::kNotSupported) {
      out.back().Category = FirmwareSelectionCategory::kSupported;
    }
  }

  const bool floor = !Lower(current, kMinimumVersionFloor);
  std::vector<SelectableFirmware> kept;
  kept.reserve(out.size());
  // Labels are already fixed here, so skipping the current version can leave a list with no
  // recommended entry.
  for (auto& s : out) {
    if (floor && Lower(s.Version, kMinimumVersionFloor)) continue;
    if (skip_older && Lower(s.Version, current)) continue;
    if (skip_current && s.Version == current) continue;
    kept.push_back(std::move(s));
  }
  return kept;
}

std::optional<SelectableFirmware> DeviceWithModel::RecommendedFirmware(
    const RecommendedFirmwareRule& rule) const {
  // Both skip flags are off, but the 10.11.0 floor still applies.
  for (auto& s : SelectableFirmwareForDevice(false, false, rule)) {
    if (s.Category == FirmwareSelectionCategory::kRecommended) return std::move(s);
  }
  return std::nullopt;
}

// kLTS never raises a newest entry that is not latest, so such a version still counts as
// unsupported here. A current version that is absent or not in the list gives false.
bool DeviceWithModel::HasUnsupportedFirmware() const {
  const std::string current = FirmwareVersion.value_or("");
  for (const auto& s : SelectableFirmwareForDevice(false, false, RecommendedFirmwareRule::kLTS)) {
    if (s.Version == current && s.Category == FirmwareSelectionCategory::kNotSupported) {
      return true;
    }
  }
  return false;
}

errors::Result<FirmwareInfo> DeviceWithModel::DesiredFirmwareForDevice(
    const FirmwarePolicyType& policy_type, const RecommendedFirmwareRule& rule) const {
  if (!Model || !Model->Firmware) return errors::Fail("no device model found");
  const DeviceModelFirmware& fw = *Model->Firmware;
  const std::string current = FirmwareVersion.value_or("");

  // A pre-release policy takes the one build of its track and never looks at rule. A missing track
  // is reported as a different error from ErrNoMatchingDesiredFirmware.
  if (policy_type != FirmwarePolicyType::kQivrRecommended) {
    auto track = GetTrackFromPolicyType(policy_type);
    if (!track) return errors::Fail(ErrNoMatchingDesiredFirmware);
    auto it = fw.Daily.find(*track);
    if (it == fw.Daily.end()) {
      logging::Infof("get-device-sw-info {} not found in firmwareMap", *track);
      return errors::Failf(
          "pre-release policy {}, but there is no pre-release {} track for the model",
          text::Quote(policy_type.DisplayName()), text::Quote(*track));
    }
    if (!Lower(it->second.Version, current)) return it->second;
    logging::Infof(
        "Desired firmware was filtered because its firmware({}) is lower than the current({})",
        text::Quote(it->second.Version), text::Quote(current));
    return errors::Fail(ErrNoMatchingDesiredFirmware);
  }

  if (fw.Final.empty()) return errors::Fail(ErrNoMatchingDesiredFirmware);
  const FirmwareInfo* chosen = nullptr;
  if (rule == RecommendedFirmwareRule::kLTS) {
    for (const auto& e : fw.Final) {
      if (e.IsLatest && !Lower(e.Version, current)) {
        chosen = &e;
        break;
      }
    }
  } else if (rule == RecommendedFirmwareRule::kLatest) {
    chosen = &fw.Final.back();
  } else if (rule == RecommendedFirmwareRule::kLatestLTS) {
    // No break, so the last match wins: the newest latest entry whose track contains "LTS".
    for (const auto& e : fw.Final) {
      if (e.IsLatest && e.Track.find("LTS") != std::string::npos && !Lower(e.Version, current)) {
        chosen = &e;
      }
    }
  } else {
    return errors::Failf("invalid recommended firmware rule {}", text::Quote(rule));
  }
  // Without a match the newest entry stands in, but it still has to pass the downgrade check
  // below.
  if (chosen == nullptr) chosen = &fw.Final.back();
  if (!Lower(chosen->Version, current)) return *chosen;
  logging::Debugf(
      "Desired firmware was filtered because its firmware({}) is lower than the current({}) "
      "Device: {}",
      text::Quote(chosen->Version), text::Quote(current), text::Quote(DeviceID));
  return errors::Fail(ErrNoMatchingDesiredFirmware);
}

errors::Status VerifyIsTarnHost(std::string_view url, std::string_view domain) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return errors::Failf("failed to parse FW binary's URL: {}", u.error().message());
  // The port stays in the text, so a URL that names one is refused even on the right domain. A
  // relative URL parses too, with an empty host, and fails the comparison.
  const std::string host(u->encoded_host_and_port());
  // The leading dot forces a match on a whole label, so a host that merely ends in the same
  // letters is refused.
  std::string dotted(".");
  dotted += domain;
  if (host == domain || (host.size() > dotted.size() && host.ends_with(dotted))) return {};
  return errors::Failf("firmware binary URL does not lead to {}: {}", domain, host);
}

}  // namespace types
