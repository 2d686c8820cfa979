/*
 * Carries out the device operations by matching the support detected at creation against a
 * requirement list per operation, then calling either the parameter CGI or the JSON API. Both ways
 * of making a client end in NewClientFromFetch, which detects the support that the methods later
 * read. The tables translate the public colour and position values into the words each API takes.
 * A snapshot takes several requests in a row: the formats, the resolutions, then the picture,
 * which is decoded and scaled here. Caller values are checked along the way, at the latest before
 * the request that would carry them.
 */
#include "devicetools/ops/ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>

#include "base/text/text.h"
#include "devicetools/errors/errors.h"
#include "devicetools/ops/zones.h"
#include "devicetools/zemra/zemra.h"
#include "httpclient/url.h"

namespace devicetools::ops {
namespace {

using errkind::Detail;
using support::OpKind;
using support::OpKindRequirements;

OpKindRequirements Row(OpKind kind, uint32_t major, uint32_t minor, uint32_t patch, int category) {
  OpKindRequirements r;
  r.RequiredAPI.Zemra = true;
  r.RequiredAPI.TarnOS = {major, minor, patch};
  r.RequiredAPI.TarnDeviceCategory = category;
  r.Kind = kind;
  return r;
}

constexpr OpKind kJSON = support::kOpKindJSONAPI;
constexpr OpKind kParam = support::kOpKindParamCGI;

const std::vector<OpKindRequirements>& SnapshotRequirements() {
  static const std::vector<OpKindRequirements> rows = {Row(kParam, 6, 50, 0, 1)};
  return rows;
}

// The JSON rows for NTP and time zone cover categories 1, 3, 4 and 5, those of the other two
// operations only category 1; the parameter CGI row is for category 1 in every list. An operation
// left out of this map counts as unsupported in IsSupported, and at() would throw for it in the
// setters.
const std::map<Operation, std::vector<OpKindRequirements>>& OperationRequirements() {
  static const std::map<Operation, std::vector<OpKindRequirements>> ops = {
      {kOperationNTP,
       {Row(kJSON, 9, 80, 0, 1), Row(kJSON, 9, 80, 0, 3), Row(kJSON, 9, 80, 0, 4),
        Row(kJSON, 9, 80, 0, 5), Row(kParam, 6, 50, 0, 1)}},
      {kOperationTimeZone,
       {Row(kJSON, 9, 30, 0, 1), Row(kJSON, 9, 30, 0, 3), Row(kJSON, 9, 30, 0, 4),
        Row(kJSON, 9, 30, 0, 5), Row(kParam, 6, 50, 0, 1)}},
      {kOperationTextOverlay, {Row(kJSON, 9, 80, 0, 1), Row(kParam, 6, 50, 0, 1)}},
      {kOperationReserved, {Row(kJSON, 7, 40, 0, 1), Row(kParam, 6, 50, 0, 1)}},
  };
  return ops;
}

const fetch::Headers& DefaultHeaders() {
  static const fetch::Headers headers = {{"Tarn-Orig-sw", "true"}};
  return headers;
}

// The value of table at index, "" outside it.
template <size_t N>
std::string Lookup(const std::array<const char*, N>& table, int index) {
  // The enums are plain ints, so a caller can cast any number into them. The sign is tested first
  // because a negative index cast to size_t would become a huge one.
  return index >= 0 && static_cast<size_t>(index) < N ? table[index] : "";
}

// Parameter CGI values, by TextOverlayColor / TextOverlayPosition.
constexpr std::array<const char*, 6> kParamTextColor = {"white", "black", "black",
                                                        "black", "black", "white"};
// This table has no red or semi-transparent: kColorRed (2) becomes black and kColorSemiTransparent
// (3) becomes transparent.
constexpr std::array<const char*, 6> kParamBGColor = {"black",       "black",       "black",
                                                      "transparent", "transparent", "white"};
// Left and right are dropped: kPositionBottomRight (3) is sent as "bottom".
constexpr std::array<const char*, 7> kParamPosition = {"top", "bottom", "bottom", "bottom",
                                                       "top", "top",    "top"};
// JSON API values.
constexpr std::array<const char*, 6> kJSONTextColor = {"black",           "black",       "red",
                                                       "semiTransparent", "transparent", "white"};
constexpr std::array<const char*, 6> kJSONBGColor = {"semiTransparent", "black",       "red",
                                                     "semiTransparent", "transparent", "white"};
// Only the first entries of the three JSON colour tables differ: the default is black text on a
// semi-transparent background with a transparent outline.
constexpr std::array<const char*, 6> kJSONOLColor = {"transparent",     "black",       "red",
                                                     "semiTransparent", "transparent", "white"};
// Each entry names a corner, so plain bottom and plain top go to the left one.
constexpr std::array<const char*, 7> kJSONPosition = {
    "topLeft", "bottomLeft", "bottomLeft", "bottomRight", "topLeft", "topLeft", "topRight"};

// Keeps empty items and does not trim: "a,,b" gives "a", "" and "b". Even an empty string gives
// one empty item, so the result is never empty.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

errors::Result<int> Atoi(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars does not accept a leading plus, so the sign is taken off here and applied at
  // the end.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return errors::Failf("parsing {}: invalid syntax", text::Quote(s));
  }
  // On overflow from_chars still moves past all the digits, so a number that is too large passes
  // the syntax test above and gets its own message, while "12x" has already been refused.
  if (ec == std::errc::result_out_of_range) {
    return errors::Failf("parsing {}: value out of range", text::Quote(s));
  }
  return !s.empty() && s.front() == '-' ? -v : v;
}

// Splits at the first x: "1920x1080" gives {1920, 1080}, while "1x2x3" fails because "2x3" is not
// a number.
errors::Result<Resolution> ParseResolution(std::string_view s) {
  size_t x = s.find('x');
  if (x == std::string_view::npos) return errors::Fail("invalid resolution");
  auto w = Atoi(s.substr(0, x));
  if (!w) return tl::unexpected(w.error());
  auto h = Atoi(s.substr(x + 1));
  if (!h) return tl::unexpected(h.error());
  return Resolution{*w, *h};
}

// Compares pixel counts only, not shape, and keeps the earlier entry on a tie. For 640x360 (230400
// pixels), 320x240 is off by 153600 and 1280x720 by 691200, so the smaller one wins and is
// enlarged later. The list must not be empty.
Resolution Nearest(const std::vector<Resolution>& listed, int width, int height) {
  const int64_t want = static_cast<int64_t>(width) * height;
  Resolution best = listed.front();
  int64_t best_diff = -1;
  for (const auto& r : listed) {
    // An exact match wins even over an earlier entry with the same pixel count but another shape.
    if (r.Width == width && r.Height == height) return r;
    const int64_t diff = std::abs(static_cast<int64_t>(r.Width) * r.Height - want);
    if (best_diff < 0 || diff < best_diff) {
      best = r;
      best_diff = diff;
    }
  }
  return best;
}

}  // namespace

std::string FormatNTPMode(const NTPMode& mode) {
  return fmt::format("{{{} {} [{}]}}", mode.Disable, mode.DHCP, fmt::join(mode.Servers, " "));
}

// Looks in the same table as SetTimeZone, so a zone accepted here is not refused there for its
// name.
bool IsKnownZone(std::string_view zone) {
  return detail::ZonePOSIXRules().find(zone) != detail::ZonePOSIXRules().end();
}

errors::Result<Client> NewClient(Context ctx, std::string_view username, std::string_view password,
                                 std::string_view url, std::string_view serial) {
  // Parsing only rejects a malformed URL before any request; the client keeps the text as it was
  // given.
  auto parsed = http::client::ParseURL(url);
  if (!parsed) return tl::unexpected(Detail(errkind::ErrInvalidArgument, parsed.error()));
  fetch::Client c;
  c.BaseURL = std::string(url);
  c.Username = std::string(username);
  c.Password = std::string(password);
  c.Serial = std::string(serial);
  c.DefaultHeaders = DefaultHeaders();
  return NewClientFromFetch(std::move(ctx), std::move(c));
}

errors::Result<Client> NewClientFromFetch(Context ctx, fetch::Client c) {
  // Detection borrows c, so it has to run before c is moved into the result.
  auto support = support::GetAPISupport(ctx, c);
  if (!support) return tl::unexpected(Detail(errkind::ErrOpUnexpectedResponse, support.error()));
  // One of the two flags is enough to get a client; whether a given operation works is decided
  // when it is called.
  if (!support->Zemra && !support->Onvif) {
    return tl::unexpected(errkind::Kind(errkind::ErrDeviceNotSupported));
  }
  Client out;
  out.APISupport = *support;
  out.client_ = std::move(c);
  return out;
}

// Answers from the support stored at creation. Snapshots have no Operation value, so they cannot
// be asked about here.
bool Client::IsSupported(const std::vector<Operation>& operations) const {
  for (Operation op : operations) {
    auto it = OperationRequirements().find(op);
    if (it == OperationRequirements().end()) return false;
    if (support::ResolveCGIKind(it->second, APISupport) == support::kOpKindNone) return false;
  }
  return true;
}

errors::Result<Image> Client::GetSnapshot(Context ctx, int width, int height) const {
  // Checked before any request: DecodeJPEG would take a size of 0 or less as no minimum, and
  // Resize needs both sides above 0.
  if (width <= 0 || height <= 0) {
    return tl::unexpected(
        Detail(errkind::ErrInvalidArgument, fmt::format("snapshot size {}x{}", width, height)));
  }
  if (support::ResolveCGIKind(SnapshotRequirements(), APISupport) != kParam) {
    return tl::unexpected(errkind::Kind(errkind::ErrDeviceNotSupported));
  }
  auto formats = zemra::ParamListValue(ctx, client_, "Properties.Image.Format");
  if (!formats) return tl::unexpected(Detail(errkind::ErrOpUnexpectedResponse, formats.error()));
  auto list = SplitComma(*formats);
  if (std::find(list.begin(), list.end(), "jpeg") == list.end()) {
    return tl::unexpected(Detail(errkind::ErrDeviceNotSupported,
                                 std::string_view("image format JPEG not supported")));
  }
  auto resolutions = zemra::ParamListValue(ctx, client_, "Properties.Image.Resolution");
  if (!resolutions) {
    return tl::unexpected(Detail(errkind::ErrOpUnexpectedResponse, resolutions.error()));
  }
  std::vector<Resolution> listed;
  for (const auto& item : SplitComma(*resolutions)) {
    auto r = ParseResolution(item);
    // One unreadable item fails the whole snapshot. As SplitComma gives at least one item, the
    // list is not empty when it reaches Nearest.
    if (!r) return tl::unexpected(Detail(errkind::ErrFailedParsingResponse, r.error()));
    listed.push_back(*r);
  }
  const Resolution chosen = Nearest(listed, width, height);
  auto jpeg = zemra::GetJPEGImage(ctx, client_, chosen.Width, chosen.Height);
  if (!jpeg) return tl::unexpected(Detail(errkind::ErrOpUnexpectedResponse, jpeg.error()));
  // The wanted size is the decoder's minimum. From a 1280x720 picture and a wish for 300x200, 2/8
  // gives 320x180, too low, so it decodes at 480x270 and Resize does the rest.
  auto img = DecodeJPEG(*jpeg, width, height);
  if (!img) return tl::unexpected(Detail(errkind::ErrFailedParsingResponse, img.error()));
  if (img->Width == width && img->Height == height) return img;
  return Resize(*img, width, height);
}

errors::Status Client::SetNTP(Context ctx, const NTPMode& mode) const {
  const OpKind kind =
      support::ResolveCGIKind(OperationRequirements().at(kOperationNTP), APISupport);
  if (kind == kParam) {
    std::map<std::string, std::string> params;
    if (mode.Disable) {
      params = {{"Time.SyncSource", "None"}};
    } else if (mode.DHCP) {
      params = {{"Time.SyncSource", "NTP"}, {"Time.ObtainFromDHCP", "yes"}};
    } else if (mode.Servers.empty()) {
      // Refused before the device is touched; the detail reads "{false false []}".
      return tl::unexpected(Detail(errkind::ErrInvalidArgument, FormatNTPMode(mode)));
    } else {
      params = {{"Time.SyncSource", "NTP"},
                {"Time.ObtainFromDHCP", "no"},
                {"Time.NTP.Server", mode.Servers.front()}};
    }
    if (auto st = zemra::ParamUpdate(ctx, client_, params); !st) return st;
    if (!mode.Disable && !mode.DHCP && mode.Servers.size() > 1) {
      // The parameter CGI takes one server: say which ones the device did not get.
      std::vector<std::string> rest(mode.Servers.begin() + 1, mode.Servers.end());
      // The device has already been changed when this error is returned: with servers a, b and c,
      // a is set and the detail is "b, c".
      return tl::unexpected(
          Detail(errkind::ErrExtraNTPServersNotSet, fmt::format("{}", fmt::join(rest, ", "))));
    }
    return {};
  }
  if (kind == kJSON) {
    if (mode.Disable) return zemra::SetNTPClientConfig(ctx, client_, false, false, "", {}, {});
    if (mode.DHCP) return zemra::SetNTPClientConfig(ctx, client_, true, false, "DHCP", {}, {});
    if (mode.Servers.empty()) return tl::unexpected(errkind::Kind(errkind::ErrInvalidArgument));
    // The JSON API gets the whole server list, so no server is reported as left out on this path.
    return zemra::SetNTPClientConfig(ctx, client_, true, false, "static", {}, mode.Servers);
  }
  return tl::unexpected(errkind::Kind(errkind::ErrDeviceNotSupported));
}

errors::Status Client::SetTimeZone(Context ctx, std::string_view zone) const {
  const OpKind kind =
      support::ResolveCGIKind(OperationRequirements().at(kOperationTimeZone), APISupport);
  // Support comes first, so an unsupported device is reported as such even when the zone is
  // unknown too.
  if (kind == support::kOpKindNone) {
    return tl::unexpected(errkind::Kind(errkind::ErrDeviceNotSupported));
  }
  // The name must be in the table for both APIs, though only the parameter CGI is sent the POSIX
  // rule; the JSON API gets the zone name itself.
  auto rule = detail::ZonePOSIXRules().find(zone);
  if (rule == detail::ZonePOSIXRules().end()) {
    return tl::unexpected(Detail(errkind::ErrInvalidArgument, zone));
  }
  if (kind == kParam) {
    return zemra::ParamUpdate(ctx, client_,
                              {{"Time.DST.Enabled", "yes"}, {"Time.POSIXTimeZone", rule->second}});
  }
  return zemra::SetTimeZone(ctx, client_, std::string(zone));
}

errors::Status Client::SetTextOverlay(Context ctx, std::string_view text,
                                      TextOverlayColor text_color,
                                      TextOverlayColor background_color,
                                      TextOverlayColor outline_color, TextOverlayPosition position,
                                      int font_size) const {
  OpKind kind =
      support::ResolveCGIKind(OperationRequirements().at(kOperationTextOverlay), APISupport);
  if (kind == kJSON) {
    // The JSON API needs the dynamic overlay CGI, which not every such device has.
    bool confirmed = false;
    if (APISupport.Zemra) {
      auto v = zemra::ParamListValue(ctx, client_, "Properties.DynamicOverlay.DynamicOverlay");
      confirmed = v && *v == "yes";  // a failed read counts as no
    }
    // Falls back without resolving the requirements again, so a device that matched a JSON row is
    // sent the parameter update.
    if (!confirmed) kind = kParam;
  }
  if (kind == kParam) {
    // Empty text switches the overlay off and clears the string. The outline colour and font size
    // are not sent on this path.
    return zemra::ParamUpdate(ctx, client_,
                              {{"Image.I0.Text.TextEnabled", text.empty() ? "no" : "yes"},
                               {"Image.I0.Text.String", std::string(text)},
                               {"Image.I0.Text.BGColor", Lookup(kParamBGColor, background_color)},
                               {"Image.I0.Text.Color", Lookup(kParamTextColor, text_color)},
                               {"Image.I0.Text.Position", Lookup(kParamPosition, position)}});
  }
  if (kind != kJSON) return tl::unexpected(errkind::Kind(errkind::ErrDeviceNotSupported));

  auto overlays = zemra::DynamicoverlayList(ctx, client_);
  if (!overlays) return tl::unexpected(overlays.error());
  std::optional<int> identity;
  for (const auto& o : *overlays) {
    // Taking the lowest identity on camera 1 makes the choice independent of the order in which
    // the device lists its overlays; later calls change that overlay instead of adding another.
    if (o.Camera == 1 && (!identity || o.Identity < *identity)) identity = o.Identity;
  }
  zemra::TextOverlayFields f;
  f.Text = std::string(text);
  f.TextColor = Lookup(kJSONTextColor, text_color);
  f.TextBGColor = Lookup(kJSONBGColor, background_color);
  f.TextOLColor = Lookup(kJSONOLColor, outline_color);
  f.Position = Lookup(kJSONPosition, position);
  if (identity) {
    // When changing an overlay, sizes outside 1 to 200 become 48: 200 stays 200, while 0 and 201
    // both give 48.
    f.FontSize = font_size >= 1 && font_size <= 200 ? font_size : 48;
    return zemra::DynamicoverlaySetText(ctx, client_, *identity, f);
  }
  // A new overlay gets the caller's size as it is, without the replacement by 48.
  f.FontSize = font_size;
  return zemra::DynamicoverlayAddText(ctx, client_, 1, f);
}

}  // namespace devicetools::ops
