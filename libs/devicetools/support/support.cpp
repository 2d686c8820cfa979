/*
 * Finds out by requests what a device offers and matches the result against requirement lists.
 * GetAPISupport looks for a brand, then the category, then the OS version; a device without a
 * brand gives an empty ApiSupport, not an error. ResolveCGIKind later compares that result with an
 * operation's requirements, and the first match wins, so list order is priority. The category
 * letter table is the only mutable state shared between calls.
 */
#include "devicetools/support/support.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "base/text/text.h"
#include "devicetools/errors/errors.h"
#include "devicetools/zemra/zemra.h"

namespace devicetools::support {
namespace {

// Letters() hands out a reference without locking, so its callers take this mutex first: shared to
// read, exclusive to replace.
std::shared_mutex letters_mu;
std::map<char, TarnDeviceCategory>& Letters() {
  // Six letters of cameras and encoders, then access control, audio, radar and intercoms.
  static std::map<char, TarnDeviceCategory> letters = {
      {'F', 1}, {'M', 1}, {'P', 1}, {'Q', 1}, {'V', 1},
      {'W', 1}, {'A', 2}, {'C', 3}, {'D', 4}, {'I', 5},
  };
  return letters;
}

errors::Result<uint32_t> ParseUint32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The syntax check comes before the range check: 99999999999 is out of range, but 99999999999x
  // is a syntax error. Signs and spaces are refused too.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return errors::Failf("parsing {}: invalid syntax", text::Quote(s));
  }
  if (ec == std::errc::result_out_of_range) {
    return errors::Failf("parsing {}: value out of range", text::Quote(s));
  }
  return v;
}

// "<context>, <cause>", the cause reachable for kind tests.
errors::Error WrapComma(errors::Error cause, std::string_view context) {
  // The text must be built before cause is moved from in the next statement.
  std::string text = fmt::format("{}, {}", context, cause.Message());
  return errors::Error::WithText(std::move(cause), std::move(text));
}

// Whether the device offers the device API; the failures other than a missing CGI, joined,
// when no source names a brand.
errors::Result<bool> SupportsZemra(fetch::Context ctx, const fetch::Client& c) {
  std::vector<errors::Error> failures;
  // Returns true only for a reply with a non-empty brand. An unexpected response counts as a
  // missing source and leaves no failure behind.
  auto consider = [&](auto result, auto brand_of) {
    if (result) return !brand_of(*result).empty();
    if (!errkind::IsKind(result.error(), errkind::ErrUnexpectedResponse)) {
      failures.push_back(result.error());
    }
    return false;
  };
  if (consider(zemra::GetBrandInfo(ctx, c), [](const auto& b) { return b.Brand; })) return true;
  if (consider(zemra::GetAllUnrestrictedProperties(ctx, c),
               [](const auto& d) { return d.PropertyList.Brand; })) {
    return true;
  }
  if (consider(zemra::GetAllProperties(ctx, c),
               [](const auto& d) { return d.PropertyList.Brand; })) {
    return true;
  }
  // Reached only when no source named a brand; a later success discards earlier failures.
  if (!failures.empty()) return tl::unexpected(errkind::Join(failures));
  return false;
}

errors::Result<TarnDeviceCategory> GetTarnDeviceCategory(fetch::Context ctx,
                                                         const fetch::Client& c) {
  auto all = zemra::GetAllProperties(ctx, c);
  if (all) return CategoryOfShortName(all->PropertyList.ProdShortName);
  // A network failure would hit the fallback request too, so it ends here. After other failures
  // the brand CGI decides, and its error replaces the first one.
  if (errkind::IsKind(all.error(), errkind::ErrNetwork)) return tl::unexpected(all.error());
  auto brand = zemra::GetBrandInfo(ctx, c);
  if (!brand) return tl::unexpected(brand.error());
  return CategoryOfShortName(brand->ProdShortName);
}

errors::Result<TarnOS> GetTarnOS(fetch::Context ctx, const fetch::Client& c) {
  auto v = zemra::ParamListValue(ctx, c, "Properties.Firmware.Version");
  if (v) return ParseTarnOS(*v);
  // Rejected credentials end the lookup, while other failures try the second source. A version
  // that was read but does not parse gets no fallback.
  if (errkind::IsKind(v.error(), errkind::ErrInvalidCredentials)) {
    return tl::unexpected(
        WrapComma(v.error(), "failed to get TARN OS version from ZEMRA params.cgi"));
  }
  auto all = zemra::GetAllProperties(ctx, c);
  if (!all) {
    return tl::unexpected(WrapComma(all.error(),
                                    "fallback failed to get TARN OS version from ZEMRA "
                                    "basicdeviceinfo.cgi getAllProperties method"));
  }
  return ParseTarnOS(all->PropertyList.Version);
}

bool Meets(const ApiSupport& required, const ApiSupport& device) {
  // Version and category count only when Zemra is required; a requirement that asks for neither
  // API is met by any device.
  if (required.Zemra && !(device.Zemra && CompareTarnOS(device.TarnOS, required.TarnOS) >= 0 &&
                          device.TarnDeviceCategory == required.TarnDeviceCategory)) {
    return false;
  }
  return !required.Onvif || device.Onvif;
}

}  // namespace

int CompareTarnOS(const TarnOS& a, const TarnOS& b) {
  // Compares numbers from the most significant field down, so 9.80.0 is lower than 10.12.100.
  for (auto [x, y] : {std::pair{a.Major, b.Major}, {a.Minor, b.Minor}, {a.Patch, b.Patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

errors::Result<TarnOS> ParseTarnOS(std::string_view version) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = version.find('.', start);
    // Empty parts are kept, so "10.12." has three parts and fails on the patch number, while
    // "10.12" fails on the count.
    parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3) return errors::Fail("failed to parse tarn os version");
  TarnOS os;
  const std::pair<uint32_t*, const char*> fields[] = {
      {&os.Major, "failed to parse tarn os major version"},
      {&os.Minor, "failed to parse tarn os minor version"},
      {&os.Patch, "failed to parse tarn os patch number"},
  };
  for (size_t i = 0; i < 3; ++i) {
    auto n = ParseUint32(parts[i]);
    if (!n) return tl::unexpected(WrapComma(n.error(), fields[i].second));
    *fields[i].first = *n;
  }
  return os;
}

TarnDeviceCategory CategoryOfShortName(std::string_view name) {
  constexpr std::string_view kPrefix = "TARN ";
  // The length check also guarantees that index 5, the category letter, exists.
  if (name.size() < 7 || name.substr(0, kPrefix.size()) != kPrefix) return 0;
  std::shared_lock l(letters_mu);
  auto it = Letters().find(name[kPrefix.size()]);
  return it == Letters().end() ? 0 : it->second;
}

std::map<char, TarnDeviceCategory> CategoryLetters() {
  std::shared_lock l(letters_mu);
  // The copy is made before the lock is released, so callers never share the table.
  return Letters();
}

void SetCategoryLetters(std::map<char, TarnDeviceCategory> letters) {
  std::unique_lock l(letters_mu);
  Letters() = std::move(letters);
}

// The least is three requests, one per step; the most is seven: three brand lookups, then two each
// for category and version.
errors::Result<ApiSupport> GetAPISupport(fetch::Context ctx, const fetch::Client& c) {
  auto zemra = SupportsZemra(ctx, c);
  if (!zemra) return tl::unexpected(zemra.error());
  if (!*zemra) return ApiSupport{};
  auto category = GetTarnDeviceCategory(ctx, c);
  if (!category) return tl::unexpected(category.error());
  auto os = GetTarnOS(ctx, c);
  if (!os) return tl::unexpected(os.error());
  ApiSupport s;
  s.Zemra = true;
  s.Onvif = false;
  s.TarnOS = *os;
  s.TarnDeviceCategory = *category;
  return s;
}

OpKind ResolveCGIKind(const std::vector<OpKindRequirements>& requirements,
                      const ApiSupport& device) {
  for (const auto& r : requirements) {
    if (Meets(r.RequiredAPI, device)) return r.Kind;
  }
  return kOpKindNone;
}

}  // namespace devicetools::support
