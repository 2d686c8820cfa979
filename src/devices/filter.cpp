/*
 * Decides whether one device passes a filter, either by free-text search or by typed property
 * comparisons. A property filter goes from the AND/OR loop to a dispatch on the property name,
 * which picks a matcher for text, integers, booleans, dates, versions, users or policies. Matchers
 * for ordered values reduce the comparison to -1, 0 or 1 and share one function that applies the
 * operator; the user and policy matchers check the operator themselves, and the flag matcher takes
 * none. A malformed comparand or unsupported operator comes back as an error value, unless an
 * absent device value or an earlier filter settles the answer first.
 */
#include "devices/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/text/text.h"
#include "base/utils/version.h"

namespace devices {

namespace {

using errors::Error;
using errors::Result;

bool ContainsFold(std::string_view value, std::string_view part) {
  // ASCII case folding in place: every device is matched on each request.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // For an empty part std::search returns the start of value, which in an empty value is also the
  // end and would read as a miss; the part.empty() test covers that. Bytes outside A to Z are
  // compared unchanged.
  return std::search(value.begin(), value.end(), part.begin(), part.end(),
                     [&](char a, char b) { return fold(a) == fold(b); }) != value.end() ||
         part.empty();
}

// Comparing instead of subtracting avoids signed overflow for values far apart.
int Sign(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int CompareText(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The operator applied to a three-way comparison; value_text is used for containment.
Result<bool> MatchWithComparer(const std::string& property, const std::string& op, int cmp,
                               bool is_text, std::string_view value_text,
                               std::string_view comparand) {
  if (op.empty() || op == "!c") {
    if (!is_text) {
      return errors::Failf("property {} is not a string and contains is not supported", property);
    }
    bool contains = ContainsFold(value_text, comparand);
    return op.empty() ? contains : !contains;
  }
  if (op == "=") return cmp == 0;
  if (op == "!=") return cmp != 0;
  // The order tests look for exactly -1 and 1, so callers have to normalise cmp. A cmp of -2 would
  // fail "<" and yet pass ">=".
  if (op == "<") return cmp == -1;
  if (op == ">") return cmp == 1;
  if (op == "<=") return cmp != 1;
  if (op == ">=") return cmp != -1;
  return errors::Failf("unsupported operator {}", op);
}

Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a leading minus but not a plus, so "+7" is cut to "7" first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text has to be consumed: "12x" stops at the x and is refused, and " 5" fails because
  // from_chars skips no blanks.
  if (digits.empty() || digits.front() == '+' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return errors::Failf("strconv.ParseInt: parsing {}: {}", text::Quote(s), why);
  }
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return errors::Failf("strconv.ParseBool: parsing {}: invalid syntax", text::Quote(s));
}

// A year-month-day calendar date as days since the epoch.
Result<std::int64_t> ParseDate(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return errors::Failf("parsing time {} as \"2006-01-02\": {}", text::Quote(s), why);
  };
  // The length test comes first so that reading positions 4 and 7 stays inside the text. It also
  // refuses unpadded dates: "2025-1-1" has 8 characters.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return bad("cannot parse");
  auto num = [&](std::size_t pos, std::size_t len, int* out) {
    auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, *out);
    return ec == std::errc() && end == s.data() + pos + len;
  };
  int y = 0, m = 0, d = 0;
  if (!num(0, 4, &y) || !num(5, 2, &m) || !num(8, 2, &d)) return bad("cannot parse");
  if (m < 1 || m > 12) return bad("month out of range");
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // 2024-02-29 passes, while 2023-02-29 and 1900-02-29 end as "day out of range".
  int max_day = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d < 1 || d > max_day) return bad("day out of range");
  // Days from civil (proleptic Gregorian).
  int yy = y - (m <= 2 ? 1 : 0);
  // Years run from March here, which puts the leap day last, so January and February belong to the
  // year before. Division truncates toward zero, hence the shift by 399: yy = -1 gives era -1 and
  // yoe 399.
  int era = (yy >= 0 ? yy : yy - 399) / 400;
  int yoe = yy - era * 400;
  int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, yy is 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 -
  // 719468 is 0.
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

Result<bool> MatchString(const std::string& property, const std::string& op,
                         const std::string& comparand, const std::optional<std::string>& value) {
  // An absent or empty value matches an empty comparand and nothing else, whatever the operator,
  // even an unsupported one. So "!=" with "X" is false for a device without a name.
  if (!value || value->empty()) return comparand.empty();
  return MatchWithComparer(property, op, CompareText(*value, comparand), true, *value, comparand);
}

Result<bool> MatchInt(const std::string& property, const std::string& op,
                      const std::string& comparand, const std::optional<std::int64_t>& value) {
  // The comparand is parsed before the value is looked at, so a malformed number is an error even
  // for a device without the value. With a good number, an absent value matches nothing, not even
  // "!=".
  auto c = ParseInt(comparand);
  if (!c)
    return errors::Failf("failed to convert filter comperand to int, {}", c.error().Message());
  if (!value) return false;
  return MatchWithComparer(property, op, Sign(*value, *c), false, "", comparand);
}

Result<bool> MatchBool(const std::string& property, const std::string& op,
                       const std::string& comparand, bool value) {
  auto c = ParseBool(comparand);
  if (!c) {
    return errors::Failf("failed to convert filter comperand to bool, {}", c.error().Message());
  }
  // true counts as less than false
  int cmp = value == *c ? 0 : (value ? -1 : 1);
  // A device value of true against the comparand "false" gives cmp -1, so "<" matches.
  return MatchWithComparer(property, op, cmp, false, "", comparand);
}

Result<bool> MatchWarrantyDate(const std::string& property, const std::string& op,
                               const std::string& comparand,
                               const std::optional<std::string>& value) {
  // Unlike in MatchInt, an absent value answers before the comparand is parsed, so a malformed
  // date in the filter goes unreported for such a device.
  if (!value || value->empty()) return false;
  auto v = ParseDate(*value);
  if (!v) {
    return errors::Failf("failed to parse value {}, {}", text::Quote(*value), v.error().Message());
  }
  auto c = ParseDate(comparand);
  if (!c) {
    return errors::Failf("failed to parse comperand {}, {}", text::Quote(comparand),
                         c.error().Message());
  }
  // Containment is allowed here, but both sides have already had to parse as full dates; a
  // comparand such as "2026" fails earlier.
  return MatchWithComparer(property, op, Sign(*v, *c), true, *value, comparand);
}

Result<bool> MatchFirmware(const std::string& property, const std::string& op,
                           const std::string& comparand, const std::string& value) {
  // Order goes by version, so "10.12.1" is above "9.80" although it sorts below it as text.
  // Containment still searches the raw text.
  return MatchWithComparer(property, op, utils::CompareVersion(value, comparand), true, value,
                           comparand);
}

Result<bool> MatchUserField(const std::string& op, const std::string& comparand,
                            const std::vector<types::User>& users, bool role) {
  // The operator is checked before the users, so a wrong one is an error even for an empty list.
  // The comparison is exact, and one matching user is enough.
  if (op != "=") return errors::Failf("filter operator: {} not supported", op);
  for (const auto& u : users) {
    const std::string& v = role ? static_cast<const std::string&>(u.Role) : u.Username;
    if (v == comparand) return true;
  }
  return false;
}

const std::vector<std::shared_ptr<const types::Policy>>* PoliciesOf(const PolicyMap* policies,
                                                                    const std::string& id) {
  // Null and empty mean different things to the callers: null says there is no policy map, kNone
  // that the device has no policies in it. kNone is static because its address is returned; other
  // results point into the map and last as long as its entry.
  static const std::vector<std::shared_ptr<const types::Policy>> kNone;
  if (policies == nullptr) return nullptr;
  auto it = policies->find(id);
  return it == policies->end() ? &kNone : &it->second;
}

// The policies of a device for the two policy kinds, after their operator check; null when
// the map is missing.
Result<const std::vector<std::shared_ptr<const types::Policy>>*> PolicyListFor(
    const std::string& property, const std::string& op, const PolicyMap* policies,
    const std::string& id) {
  if (!op.empty() && op != "!c") {
    return errors::Failf("property {} does not support operator {}", property, op);
  }
  return PoliciesOf(policies, id);
}

Result<bool> MatchPolicyTag(const std::string& property, const std::string& op,
                            const std::string& comparand, const PolicyMap* policies,
                            const types::Device& d) {
  auto list = PolicyListFor(property, op, policies, d.DeviceID);
  if (!list) return tl::unexpected(list.error());
  // This comes before the negation, so without a map "!c" is false too; with a map but no policies
  // for the device it is true.
  if (*list == nullptr) return false;
  bool found = false;
  for (const auto& p : **list) {
    // Tags are compared whole and case-sensitively, although the operator is the containment one:
    // "out" does not find "outdoor". Hidden policies count here, unlike in MatchPolicyStatus.
    for (const auto& t : p->Tags.value_or(std::vector<std::string>{}))
      found = found || t == comparand;
  }
  return op.empty() ? found : !found;
}

Result<bool> MatchPolicyStatus(const std::string& property, const std::string& op,
                               const std::string& comparand, const PolicyMap* policies,
                               const types::Device& d) {
  auto list = PolicyListFor(property, op, policies, d.DeviceID);
  if (!list) return tl::unexpected(list.error());
  if (*list == nullptr) return false;
  auto c = ParseInt(comparand);
  if (!c)
    return errors::Failf("failed to convert filter comperand to int, {}", c.error().Message());
  bool found = false;
  for (const auto& p : **list) {
    if (p->Hidden.value_or(false) || !p->DeviceConnections) continue;
    for (const auto& conn : *p->DeviceConnections) {
      // A policy can connect several devices, so the connection's own DeviceID is checked; another
      // device's status must not count for this one.
      found =
          found || (conn.DeviceID == d.DeviceID && static_cast<std::int64_t>(conn.Status) == *c);
    }
  }
  return op.empty() ? found : !found;
}

// No operator is passed in, so "!=" with "true" behaves like "=" with "true". An absent value
// matches neither true nor false, but a malformed comparand is still an error.
Result<bool> MatchFlag(const std::string& comparand, std::optional<bool> value) {
  auto c = ParseBool(comparand);
  if (!c) {
    return errors::Failf("failed to convert filter comperand to bool: {}", c.error().Message());
  }
  if (!value) return false;
  return *c == *value;
}

}  // namespace

std::string PropertyFilter::String() const {
  return fmt::format("{} {} {}", Property, Operator, Comparand);
}

std::string PropertyFilter::Quoted() const {
  return fmt::format("{{{} {} {}}}", text::Quote(Property), text::Quote(Operator),
                     text::Quote(Comparand));
}

errors::Result<bool> MatchFilter(const std::string& free_text,
                                 const std::vector<std::string>& properties,
                                 const std::vector<PropertyFilter>& filters,
                                 const std::string& logical_operator, const PolicyMap* policies,
                                 const types::DeviceWithModel& device) {
  // An empty list must not reach MatchWithPropertyFilters, which would answer true for "AND" and
  // false for "OR" without looking at the device.
  if (!filters.empty())
    return MatchWithPropertyFilters(filters, logical_operator, policies, device);
  return MatchPropertyContains(free_text, properties, policies, device);
}

bool MatchPropertyContains(const std::string& text, const std::vector<std::string>& properties,
                           const PolicyMap* policies, const types::DeviceWithModel& d) {
  if (text.empty()) return true;
  auto hit = [&](std::string_view name, const std::optional<std::string>& value) {
    if (!properties.empty() &&
        std::find(properties.begin(), properties.end(), name) == properties.end()) {
      return false;
    }
    return value && !value->empty() && ContainsFold(*value, text);
  };
  if (hit("name", d.Name) || hit("serial", d.DeviceID) || hit("address", d.IP) ||
      hit("modelName", d.ModelName) || hit("hostname", d.Hostname) ||
      hit("firmwareVersion", d.FirmwareVersion) || hit("SSDPFriendlyName", d.SSDPFriendlyName)) {
    return true;
  }
  // Both records must be present before any of the three dates is searched, even for the two that
  // come from the model.
  if (d.Warranty && d.ModelInfoBySalesUnit &&
      (hit("endOfLife", d.ModelInfoBySalesUnit->EndOfLife) ||
       hit("endOfSupport", d.ModelInfoBySalesUnit->EndOfSupport) ||
       hit("warrantyDate", d.Warranty->WarrantyDate))) {
    return true;
  }
  // Policy names are searched whatever properties says, hidden policies included. A null map skips
  // this step.
  if (const auto* list = PoliciesOf(policies, d.DeviceID)) {
    for (const auto& p : *list) {
      if (p->Name && !p->Name->empty() && ContainsFold(*p->Name, text)) return true;
    }
  }
  return false;
}

errors::Result<bool> MatchWithPropertyFilters(const std::vector<PropertyFilter>& filters,
                                              const std::string& logical_operator,
                                              const PolicyMap* policies,
                                              const types::DeviceWithModel& device) {
  for (const auto& f : filters) {
    bool match = false;
    if (f.Operator == "[,]") {
      std::vector<std::string> pieces;
      std::size_t start = 0;
      while (true) {
        auto comma = f.Comparand.find(',', start);
        // Without a further comma, substr gets npos and takes the rest. Empty pieces are kept, so
        // "1," gives "1" and "".
        pieces.push_back(
            f.Comparand.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // Trimming serves this emptiness test alone; the pieces go on untrimmed, so for an integer
      // property "1, 5" hands " 5" to ParseInt, which refuses it.
      if (pieces.size() != 2 || text::TrimSpace(pieces[0]).empty() ||
          text::TrimSpace(pieces[1]).empty()) {
        return errors::Failf("invalid property filter {}", f.Quoted());
      }
      auto low = MatchWithPropertyFilter(f.Property, ">=", pieces[0], policies, device);
      if (!low)
        return errors::Failf("invalid property filter {}, {}", f.Quoted(), low.error().Message());
      // The upper bound is evaluated even when the lower one missed, so a malformed upper bound is
      // still reported.
      auto high = MatchWithPropertyFilter(f.Property, "<=", pieces[1], policies, device);
      if (!high) {
        return errors::Failf("invalid property filter {}, {}", f.Quoted(), high.error().Message());
      }
      match = *low && *high;
    } else {
      auto m = MatchWithPropertyFilter(f.Property, f.Operator, f.Comparand, policies, device);
      if (!m) {
        return errors::Failf("failed to use filter {} for device {}, {}", f.Quoted(),
                             device.String(), m.error().Message());
      }
      match = *m;
    }
    // Returning here leaves the later filters unevaluated, so an error in one of them goes
    // unnoticed. The order of the filters therefore matters.
    if (logical_operator == "OR" && match) return true;
    if (logical_operator == "AND" && !match) return false;
  }
  // Reached under "AND" when nothing missed and under "OR" when nothing matched. Another logical
  // operator evaluates the filters and then answers false.
  return logical_operator == "AND";
}

errors::Result<bool> MatchWithPropertyFilter(const std::string& p, const std::string& op,
                                             const std::string& c, const PolicyMap* policies,
                                             const types::DeviceWithModel& d) {
  if (p == "name") return MatchString(p, op, c, d.Name);
  if (p == "serial") return MatchString(p, op, c, d.DeviceID);
  if (p == "status") return MatchInt(p, op, c, static_cast<std::int64_t>(d.Status()));
  if (p == "address") return MatchString(p, op, c, d.IP);
  if (p == "hostname") return MatchString(p, op, c, d.Hostname);
  if (p == "modelName") return MatchString(p, op, c, d.ModelName);
  if (p == "SSDPFriendlyName") return MatchString(p, op, c, d.SSDPFriendlyName);
  // An absent version is compared as empty text, so "!c" with "10" matches such a device;
  // MatchString would say false.
  if (p == "firmwareVersion") return MatchFirmware(p, op, c, d.FirmwareVersion.value_or(""));
  if (p == "endOfLife" || p == "endOfSupport") {
    if (!d.ModelInfoBySalesUnit) return false;
    const auto& su = *d.ModelInfoBySalesUnit;
    return MatchWarrantyDate(p, op, c, p == "endOfLife" ? su.EndOfLife : su.EndOfSupport);
  }
  if (p == "warrantyDate") {
    if (!d.Warranty) return false;
    return MatchWarrantyDate(p, op, c, d.Warranty->WarrantyDate);
  }
  if (p == "dailyNetworkLoss") return MatchInt(p, op, c, d.DailyNetworkLoss);
  if (p == "hasDefaultPassword") return MatchBool(p, op, c, d.HasDefaultPassword.value_or(false));
  if (p == "isRootPasswordNotSet") {
    return MatchBool(p, op, c, d.IsRootPasswordNotSet.value_or(false));
  }
  if (p == "devicePropertyAppID" || p == "devicePropertyAppName") {
    if (!d.InstalledApplications) return false;
    for (const auto& app : *d.InstalledApplications) {
      auto m =
          p == "devicePropertyAppID" ? MatchInt(p, op, c, app.ID) : MatchString(p, op, c, app.Name);
      // The first application that matches or fails ends the loop. With IDs 7 and 9, "!=" with "7"
      // is true because of 9, so it does not mean that 7 is missing.
      if (!m || *m) return m;
    }
    return false;
  }
  if (p == "devicePropertyUserName" || p == "devicePropertyUserRole") {
    if (!d.Users) return false;
    return MatchUserField(op, c, *d.Users, p == "devicePropertyUserRole");
  }
  if (p == "devicePropertyPolicyTags") return MatchPolicyTag(p, op, c, policies, d);
  if (p == "devicePropertyPolicyStatus") return MatchPolicyStatus(p, op, c, policies, d);
  if (p == "devicePropertyIsLatestFirmware") {
    std::optional<bool> latest;
    // Unknown firmware information leaves latest empty, so the device matches neither "true" nor
    // "false".
    if (d.FirmwareInformation && !d.FirmwareInformation->IsUnknown) {
      latest = d.FirmwareInformation->IsLatest;
    }
    return MatchFlag(c, latest);
  }
  if (p == "devicePropertyHasUnsupportedFirmware") return MatchFlag(c, d.HasUnsupportedFirmware());
  return errors::Fail("unsupported property filter");
}

}  // namespace devices
