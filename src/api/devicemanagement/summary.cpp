/*
 * Turns one site's device and policy lists into dashboard counts and JSON groupings. Each public
 * method takes a list from the shared loader, which fills it on first use, then makes its own pass
 * over it without changing it. Groupings collect into a std::map, so their output order comes from
 * the keys, except firmware management, which keeps first-seen order and sorts by model
 * afterwards. Where a group shows details of a single device, source order decides which device
 * supplies them. Warranty and end-of-life results also depend on the fixed Now in the sources, not
 * on the clock.
 */
#include "api/devicemanagement/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "base/log/log.h"

namespace devicemanagement {
namespace {

using graphql::Json;

constexpr char kUnknownModel[] = "Unknown model";
// Matched by exact name in ApplicationDistribution, which leaves this application out of its
// groups and totals.
constexpr char kSceneProvider[] = "tarn-video-scene-provider";

// "Unknown model" for an absent or empty model name.
std::string ModelKey(const types::Device& d) {
  return d.ModelName && !d.ModelName->empty() ? *d.ModelName : kUnknownModel;
}

// Answers an empty array, not null, when the unit has no replacements. DeviceOverview relies on
// that to see that a later device may still fill the list.
Json Replacements(const types::DeviceModelBySalesUnit& unit) {
  Json out = Json::array();
  if (unit.ModelReplacement)
    for (const auto& r : unit.ModelReplacement->Replacements)
      out.push_back({{"modelName", r.ModelName}, {"productID", r.ProductID}});
  return out;
}

// Hours from now until t, with fractions.
double HoursUntil(const timeutil::Time& now, const timeutil::Time& t) {
  // The period of 3600 seconds in a double keeps fractions, and the result is negative once t has
  // passed.
  return std::chrono::duration<double, std::ratio<3600>>(t - now).count();
}

// An absent, empty or malformed date all give nullopt. WarrantyExpirationDistribution has to tell
// these apart, so it does its own checks instead of calling this.
std::optional<timeutil::Time> WarrantyDate(const types::Device& d) {
  if (!d.Warranty || d.Warranty->WarrantyDate.empty()) return std::nullopt;
  return getDate(d.Warranty->WarrantyDate);
}

// Only the three known roles convert. Any other text becomes an error, which DeviceUsers logs
// before it drops the entry.
errors::Result<std::string> roleToAPIRole(const types::UserRole& role) {
  if (role == types::UserRole::kAdministrator) return "ADMINISTRATOR";
  if (role == types::UserRole::kOperator) return "OPERATOR";
  if (role == types::UserRole::kViewer) return "VIEWER";
  return tl::unexpected(errors::Error(fmt::format("invalid user role: {}", role.String())));
}

// Groups in first-seen order, then sorted by a key with std::stable_sort.
template <class Entry>
Json SortedByModelName(std::vector<Entry> entries) {
  // Stability matters: entries of one model keep their first-seen order. get_ref throws if
  // modelName is not a string, so every entry must carry one.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a["modelName"].template get_ref<const std::string&>() <
           b["modelName"].template get_ref<const std::string&>();
  });
  return Json(std::move(entries));
}

}  // namespace

std::optional<timeutil::Time> getDate(std::string_view s) {
  // The length check comes first because the fixed positions below are read without further bounds
  // checks.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // std::isdigit is undefined for negative values, hence the cast for bytes above 127.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. February allows 29 here, and the leap-year test
  // below then rejects it for common years: 2024-02-29 passes, 2023-02-29 does not.
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  return timeutil::Time::Date(y, m, d);
}

const std::vector<types::DeviceWithModel>& summaryLoader::devices() {
  // The source runs under the lock, so callers that arrive during the first load wait for it
  // instead of starting another. The source must not call back into devices(), as the mutex is not
  // recursive. If it throws, devices_ stays empty and the next call tries again.
  std::lock_guard lock(deviceMu_);
  if (!devices_)
    devices_ = sources_.Devices ? sources_.Devices() : std::vector<types::DeviceWithModel>{};
  // The reference is used after the lock is released. It stays valid because devices_ is not
  // assigned again once it holds a list.
  return *devices_;
}

const std::vector<types::Policy>& summaryLoader::policies() {
  std::lock_guard lock(policyMu_);
  if (!policies_)
    policies_ = sources_.Policies ? sources_.Policies() : std::vector<types::Policy>{};
  return *policies_;
}

// ---- counts ----

std::int64_t SummaryPayload::DeviceTotalCount() const {
  return static_cast<std::int64_t>(loader_->devices().size());
}

std::int64_t SummaryPayload::DevicesOffline() const {
  // begin and end come from two separate calls, which works only because the loader returns the
  // same vector each time. An absent network status compares unequal and is not counted.
  return std::count_if(loader_->devices().begin(), loader_->devices().end(), [](const auto& d) {
    return d.NetworkStatus == types::NetworkStatus::kDisconnected;
  });
}

// Counts failed connections, not policies or distinct devices: a device that fails in two visible
// policies adds 2.
std::int64_t SummaryPayload::PolicyErrors() const {
  std::int64_t n = 0;
  for (const auto& p : loader_->policies()) {
    if (p.Hidden.value_or(false) || !p.DeviceConnections) continue;
    for (const auto& c : *p.DeviceConnections)
      if (c.Status == types::PolicyStatus::kAppliedWithError) ++n;
  }
  return n;
}

// An absent loss counts as 0, and the limit is inclusive: 2 is stable, 3 is not.
std::int64_t SummaryPayload::UnstableDevices() const {
  return std::count_if(loader_->devices().begin(), loader_->devices().end(),
                       [](const auto& d) { return d.DailyNetworkLoss.value_or(0) >= 3; });
}

std::int64_t SummaryPayload::DefaultPassword() const {
  return std::count_if(loader_->devices().begin(), loader_->devices().end(),
                       [](const auto& d) { return d.HasDefaultPassword.value_or(false); });
}

std::int64_t SummaryPayload::LatestFirmware() const {
  return std::count_if(loader_->devices().begin(), loader_->devices().end(), [](const auto& d) {
    return d.FirmwareInformation && d.FirmwareInformation->IsLatest;
  });
}

std::int64_t SummaryPayload::DevicesWithUnsupportedFirmware() const {
  std::int64_t n = 0;
  for (const auto& d : loader_->devices()) {
    if (!d.FirmwareVersion) continue;
    for (const auto& f :
         d.SelectableFirmwareForDevice(false, false, loader_->sources().RecommendedFirmwareRule)) {
      // The first entry with the installed version decides, and the break keeps a device from
      // counting twice. A version that is not in the list counts as nothing.
      if (f.Version != *d.FirmwareVersion) continue;
      if (f.Category == types::FirmwareSelectionCategory::kNotSupported) ++n;
      break;
    }
  }
  return n;
}

// ---- distributions ----

Json SummaryPayload::PolicyDistributions() const {
  Json out = Json::array();
  for (const auto& p : loader_->policies()) {
    if (p.Hidden.value_or(false)) continue;
    // Missing fields become an empty name, a count of 0 and an empty tag list, so the output has
    // no nulls. Policies keep the order of the source.
    out.push_back({{"policyName", p.Name.value_or("")},
                   {"deviceCount", p.DeviceConnections ? p.DeviceConnections->size() : 0},
                   {"policyTags", p.Tags.value_or(std::vector<std::string>{})}});
  }
  return out;
}

Json SummaryPayload::DeviceInventory() const {
  std::map<std::string, std::int64_t> groups;
  for (const auto& d : loader_->devices()) ++groups[ModelKey(d)];
  Json out = Json::array();
  for (const auto& [name, n] : groups) out.push_back({{"modelName", name}, {"totalCount", n}});
  return out;
}

Json SummaryPayload::FirmwareDistribution() const {
  std::map<std::string, std::int64_t> groups;
  // Devices without a version share the empty key. Versions sort as text, so "10.12.1" comes
  // before "9.80.1".
  for (const auto& d : loader_->devices()) ++groups[d.FirmwareVersion.value_or("")];
  Json out = Json::array();
  for (const auto& [version, n] : groups) out.push_back({{"version", version}, {"totalCount", n}});
  return out;
}

Json SummaryPayload::DeviceOverview() const {
  std::map<std::string, Json> groups;  // sorted by model name, comparing bytes
  for (const auto& d : loader_->devices()) {
    // Only an absent name becomes "Unknown model" here. An empty name stays a group of its own,
    // unlike with ModelKey.
    const std::string name = d.ModelName ? *d.ModelName : kUnknownModel;
    const auto& unit = d.ModelInfoBySalesUnit;
    auto [it, fresh] = groups.try_emplace(name);
    Json& e = it->second;
    if (fresh) {
      e = {{"modelName", name},
           {"totalCount", 0},
           {"endOfSupport", nullptr},
           {"replacements", Json::array()}};
    }
    e["totalCount"] = e["totalCount"].get<std::int64_t>() + 1;
    if (!unit) continue;
    // The first device with a non-empty date sets it, and later ones do not replace it.
    // Replacements follow the same rule, but may come from a different device of the model.
    if (e["endOfSupport"].is_null() && unit->EndOfSupport && !unit->EndOfSupport->empty())
      e["endOfSupport"] = *unit->EndOfSupport;
    if (e["replacements"].empty()) e["replacements"] = Replacements(*unit);
  }
  Json out = Json::array();
  for (auto& [_, e] : groups) out.push_back(std::move(e));
  return out;
}

// Judges a model by the latest end-of-life date among its devices. With 2020-01-01 on one device
// and 2099-01-01 on another, the model is not listed until the later date has passed.
Json SummaryPayload::DiscontinuedDevices() const {
  struct Group {
    std::int64_t count = 0;
    // Points into the loader's list, which stays unchanged while the groups are in use.
    const types::DeviceWithModel* first = nullptr;
    timeutil::Time latest = timeutil::Time::Date(1900, 1, 1);
    std::string endOfLife, endOfSupport;
  };
  // Stands for "no usable date". A missing or malformed date leaves eol here, and the strict
  // comparison below then ignores it.
  const timeutil::Time floor = timeutil::Time::Date(1900, 1, 1);
  std::map<std::string, Group> groups;
  for (const auto& d : loader_->devices()) {
    Group& g = groups[ModelKey(d)];
    if (!g.first) g.first = &d;
    ++g.count;
    if (!d.ModelInfoBySalesUnit) continue;
    const auto& unit = *d.ModelInfoBySalesUnit;
    timeutil::Time eol = floor;
    if (unit.EndOfLife)
      if (auto t = getDate(*unit.EndOfLife)) eol = *t;
    // Both texts are taken from the same unit, so the support date belongs to the winning
    // end-of-life date even when it is empty.
    if (eol > g.latest) {
      g.latest = eol;
      g.endOfLife = unit.EndOfLife.value_or("");
      g.endOfSupport = unit.EndOfSupport.value_or("");
    }
  }
  Json out = Json::array();
  for (const auto& [name, g] : groups) {
    if (g.latest == floor || !loader_->sources().Now.After(g.latest)) continue;
    out.push_back(
        {{"modelName", name},
         {"totalCount", g.count},
         {"endOfSupport", g.endOfSupport},
         {"endOfLife", g.endOfLife},
         {"replacements",
          g.first->ModelInfoBySalesUnit ? Replacements(*g.first->ModelInfoBySalesUnit) : Json()}});
  }
  return out;
}

Json SummaryPayload::WarrantyExpiration() const {
  static constexpr const char* kMonths[] = {"Expired", "One",  "Two",     "Three",
                                            "Four",    "Five", "FivePlus"};
  std::int64_t counts[7] = {};
  for (const auto& d : loader_->devices()) {
    auto date = WarrantyDate(d);
    if (!date) continue;
    // A month is a flat 30 days. With 44.5 days left the value is about 1.48, the first i above it
    // is 2, and the device lands in "Two". Negative values fall into "Expired", and 5 or more
    // keeps the preset bucket 6.
    const double months = HoursUntil(loader_->sources().Now, *date) / 24 / 30;
    int bucket = 6;
    for (int i = 0; i < 6; ++i)
      if (months < i) {
        bucket = i;
        break;
      }
    ++counts[bucket];
  }
  Json out = Json::array();
  for (int i = 0; i < 7; ++i) out.push_back({{"month", kMonths[i]}, {"totalCount", counts[i]}});
  return out;
}

Json SummaryPayload::WarrantyExpirationDistribution() const {
  std::map<std::int64_t, std::int64_t> years;
  std::int64_t expired = 0, unknown = 0;
  const timeutil::Time& now = loader_->sources().Now;
  for (const auto& d : loader_->devices()) {
    if (!d.Warranty || d.Warranty->WarrantyDate.empty()) {
      ++unknown;
      continue;
    }
    auto date = getDate(d.Warranty->WarrantyDate);
    // A malformed date is neither expired nor unknown, so the parts of the answer can add up to
    // fewer than all devices.
    if (!date) continue;
    if (now.After(*date)) {
      ++expired;
      continue;
    }
    // The cast drops the fraction of a 365-day year: 399.5 days give 1, 199.5 days give 0. Years
    // without devices get no item.
    ++years[static_cast<std::int64_t>(HoursUntil(now, *date) / 24 / 365)];
  }
  Json items = Json::array();
  for (const auto& [value, n] : years) items.push_back({{"value", value}, {"count", n}});
  // Read before items is moved from below. It is the number of distinct years, not of devices.
  const auto count = items.size();
  return {{"distribution", {{"items", std::move(items)}, {"count", count}}},
          {"expired", expired},
          {"unknown", unknown}};
}

Json SummaryPayload::FirmwareManagementDistribution() const { return FirmwareManagement(false); }
Json SummaryPayload::FirmwareManagementDistributionV2() const { return FirmwareManagement(true); }

// Groups by model, installed version and recommended version. The recommendation uses the LTS
// rule, not the rule held in the sources.
Json SummaryPayload::FirmwareManagement(bool v2) const {
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> index;
  std::vector<Json> entries;
  for (const auto& d : loader_->devices()) {
    if (!d.FirmwareVersion || !d.Model) continue;
    std::optional<types::SelectableFirmware> rec;
    for (auto& f :
         d.SelectableFirmwareForDevice(false, false, types::RecommendedFirmwareRule::kLTS))
      if (f.Category == types::FirmwareSelectionCategory::kRecommended) {
        rec = std::move(f);
        break;
      }
    // Devices without a recommendation are left out of the first form, while V2 keeps them with
    // null recommendation fields.
    if (!rec && !v2) continue;
    // A device without a model name is grouped under the name the other groupings use.
    const std::string model = ModelKey(d);
    auto key = std::make_tuple(model, *d.FirmwareVersion, rec ? rec->Version : std::string());
    // The stored value is the position the new entry will take, so every fresh key must reach the
    // push_back below before the next device is handled.
    auto [it, fresh] = index.try_emplace(key, entries.size());
    if (!fresh) {
      Json& e = entries[it->second];
      e["totalCount"] = e["totalCount"].get<std::int64_t>() + 1;
      e["deviceIds"].push_back(d.DeviceID);
      continue;
    }
    // Track and recommendation details come from the first device of a group. Later ones add only
    // to the count and the ID list.
    Json e = {{"modelName", model}, {"version", *d.FirmwareVersion}, {"currentTrack", nullptr}};
    if (d.FirmwareInformation && d.FirmwareInformation->Track)
      e["currentTrack"] = d.FirmwareInformation->Track->Name;
    if (rec) {
      e["recommendedVersion"] = rec->Version;
      e["recommendedTrack"] = rec->Track;
      e["recommendedFirmwareId"] = rec->FirmwareID;
      if (v2) e["recommendedFirmwareReleaseNotesUrl"] = rec->ReleaseNotesPath;
    } else {
      e["recommendedVersion"] = e["recommendedTrack"] = e["recommendedFirmwareId"] = nullptr;
      e["recommendedFirmwareReleaseNotesUrl"] = nullptr;
    }
    e["totalCount"] = 1;
    e["deviceIds"] = Json::array({d.DeviceID});
    entries.push_back(std::move(e));
  }
  return SortedByModelName(std::move(entries));
}

Json SummaryPayload::ApplicationDistribution() const {
  struct Dist {
    std::string niceName;
    std::int64_t total = 0;
    std::vector<std::tuple<std::string, std::string, std::int64_t>> counts;  // state, status, count
  };
  // The name is part of the key, so one ID under two names gives two groups.
  std::map<std::pair<std::int64_t, std::string>, Dist> groups;  // by application ID first
  for (const auto& d : loader_->devices()) {
    if (!d.InstalledApplications) continue;
    const bool accessible = d.IsAccessOk();
    for (const auto& a : *d.InstalledApplications) {
      if (a.Name == kSceneProvider) continue;
      // An idle application counts as running.
      const bool running = a.Status == types::ApplicationStatus::kIdle ||
                           a.Status == types::ApplicationStatus::kRunning;
      const bool stopped = a.Status == types::ApplicationStatus::kStopped;
      const std::string status = running ? "Running" : stopped ? "Stopped" : "";
      // Status describes the application alone, while state also needs an accessible device: a
      // running application on an unreachable device has status "Running" and state
      // "NOT_APPLICABLE".
      const std::string state = !accessible ? "NOT_APPLICABLE"
                                : running   ? "RUNNING"
                                : stopped   ? "STOPPED"
                                            : "NOT_APPLICABLE";
      auto [it, fresh] = groups.try_emplace({a.ID, a.Name});
      Dist& g = it->second;
      if (fresh) g.niceName = a.NiceName;
      ++g.total;
      auto c = std::find_if(g.counts.begin(), g.counts.end(),
                            [&](const auto& e) { return std::get<0>(e) == state; });
      if (c != g.counts.end())
        ++std::get<2>(*c);
      else
        g.counts.emplace_back(state, status, 1);
    }
  }
  Json out = Json::array();
  for (auto& [key, g] : groups) {
    // The states within a group are distinct, so this orders the counts by state.
    std::sort(g.counts.begin(), g.counts.end());
    Json counts = Json::array();
    for (const auto& [state, status, n] : g.counts)
      counts.push_back({{"status", status}, {"state", state}, {"count", n}});
    out.push_back({{"appId", key.first},
                   {"name", key.second},
                   {"niceName", g.niceName},
                   {"totalCount", g.total},
                   {"statusCounts", std::move(counts)}});
  }
  return out;
}

Json SummaryPayload::DeviceUsers() const {
  std::map<std::pair<std::string, std::string>, std::int64_t> pairs;
  for (const auto& d : loader_->devices())
    if (d.Users)
      for (const auto& u : *d.Users) ++pairs[{u.Username, u.Role}];
  Json out = Json::array();
  for (const auto& [key, n] : pairs) {
    // Conversion follows the grouping, so a bad role is logged once per user name and role pair,
    // however many devices carry it.
    auto role = roleToAPIRole(types::UserRole(key.second));
    if (!role) {
      logging::Warnf("Unable to convert role in DeviceUsers summary request: {}",
                     role.error().Message());
      continue;
    }
    out.push_back({{"userName", key.first}, {"role", key.second}, {"roleV2", *role}, {"count", n}});
  }
  return out;
}

}  // namespace devicemanagement
