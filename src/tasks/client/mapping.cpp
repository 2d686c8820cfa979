/*
 * Converts the payload of a waiting task from its protobuf message to the matching record in
 * types. MapToCloudTaskCreatePayload switches on the payload alternative and either builds the
 * record in place or calls the mapper for that kind, which in turn uses the small helpers at the
 * top. Settings that are absent or not recognised stay empty or at their default instead of
 * failing the task; only a task with no known payload alternative is an error. The functions keep
 * no state between calls.
 */
#include "tasks/client/mapping.h"

#include <optional>

#include "taskproto/tz/tz.h"

namespace client {
namespace {

using Overlay = task::ConfigureDevicePayload::TextOverlay;
using Color = types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor;
using Position = types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition;

// Takes the plain number because a protobuf enum field can hold values this build has no name for.
// Those, like an unset color, give nullopt, so the setting is left out rather than replaced by a
// made-up color.
std::optional<Color> MapColor(int c) {
  switch (c) {
    case Overlay::COLOR_BLACK:
      return Color("black");
    case Overlay::COLOR_WHITE:
      return Color("white");
    case Overlay::COLOR_RED:
      return Color("red");
    case Overlay::COLOR_TRANSPARENT:
      return Color("transparent");
    case Overlay::COLOR_SEMI_TRANSPARENT:
      return Color("semiTransparent");
    default:
      return std::nullopt;
  }
}

// Follows the same rule as MapColor: a number outside the six cases gives nullopt.
std::optional<Position> MapPosition(int p) {
  switch (p) {
    case Overlay::POSITION_TOP:
      return Position("top");
    case Overlay::POSITION_BOTTOM:
      return Position("bottom");
    case Overlay::POSITION_TOP_LEFT:
      return Position("topLeft");
    case Overlay::POSITION_TOP_RIGHT:
      return Position("topRight");
    case Overlay::POSITION_BOTTOM_LEFT:
      return Position("bottomLeft");
    case Overlay::POSITION_BOTTOM_RIGHT:
      return Position("bottomRight");
    default:
      return std::nullopt;
  }
}

std::optional<types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting>
MapToTextOverlayTextSetting(const Overlay& o) {
  types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting s;
  s.TextColor = MapColor(o.color());
  s.TextBackgroundColor = MapColor(o.background_color());
  s.TextOutlineColor = MapColor(o.outline_color());
  s.Position = MapPosition(o.position());
  // A font size of 0 is taken as not set, so an overlay cannot ask for size 0.
  if (o.font_size() != 0) s.FontSize = o.font_size();
  // With nothing usable the whole setting is dropped, so the caller sees no setting rather than an
  // empty one. A font size of 24 with unknown colors and position still gives a setting that holds
  // just the 24.
  if (!s.TextColor && !s.TextBackgroundColor && !s.TextOutlineColor && !s.Position && !s.FontSize) {
    return std::nullopt;
  }
  return s;
}

// The text is copied even when empty; the caller has already checked that an overlay was sent.
types::ConfigureDeviceTaskPayloadTextOverlayConfiguration MapToTextOverlay(const Overlay& o) {
  return {.Text = o.text(), .TextSetting = MapToTextOverlayTextSetting(o)};
}

// Needs no presence check by the caller: an absent ntp reads as the default message, whose mode is
// not set, and gives nullopt.
std::optional<types::ConfigureDeviceTaskPayloadNTPConfiguration> MapNTP(
    const task::ConfigureDevicePayload& p) {
  using NTP = task::ConfigureDevicePayload::NTP;
  types::ConfigureDeviceTaskPayloadNTPConfiguration n;
  // The alternative alone decides; the flag's value is not consulted.
  switch (p.ntp().mode_case()) {
    case NTP::kDhcp:
      n.Dynamic = true;
      return n;
    case NTP::kDisable:
      n.Disable = true;
      return n;
    case NTP::kStatic:
      // The hosts are copied in order. An empty list still selects the static mode, with no
      // servers.
      n.Static = types::ConfigureDeviceTaskPayloadNTPConfigurationStatic{
          .Servers = {p.ntp().static_().hosts().begin(), p.ntp().static_().hosts().end()}};
      return n;
    case NTP::MODE_NOT_SET:
      break;
  }
  return std::nullopt;
}

// Weekday comes first so that callers name only the result type and Flags is deduced. Designated
// initialisers must follow the declaration order of the target, so Sunday has to stay first.
template <class Weekday, class Flags>
Weekday CopyWeekdays(const Flags& f) {
  return {.Sunday = f.sunday(),
          .Monday = f.monday(),
          .Tuesday = f.tuesday(),
          .Wednesday = f.wednesday(),
          .Thursday = f.thursday(),
          .Friday = f.friday(),
          .Saturday = f.saturday()};
}

// An absent target reads as the default message, so both fields then take their protobuf defaults.
types::PolicyTarget MapTarget(const task::UpdateWindowTarget& t) {
  types::PolicyTarget target;
  target.DULO = t.dulo();
  target.Firmware = t.firmware();
  return target;
}

}  // namespace

types::ConfigureDeviceTaskPayload MapConfigureDevicePayload(const task::ConfigureDevicePayload& p) {
  types::ConfigureDeviceTaskPayload r;
  r.NTP = MapNTP(p);
  if (p.has_text_overlay()) r.TextOverlay = MapToTextOverlay(p.text_overlay());
  // A time zone without a known name leaves TimeZone unset, and the rest of the configuration is
  // still delivered.
  if (auto zone = tz::ZoneName(p.time_zone())) {
    r.TimeZone = types::ConfigureDeviceTaskPayloadTimeZoneConfiguration{.ID = std::string(*zone)};
  }
  return r;
}

types::SetUpdateWindowTaskPayload MapSetUpdateWindowPayload(const task::SetUpdateWindowPayload& p) {
  types::SetUpdateWindowTaskPayload r;
  r.PolicyTarget = MapTarget(p.target());
  // Without an hour interval both hours read as 0, the protobuf default.
  r.StartHour = p.hour_interval().start_hour();
  r.StopHour = p.hour_interval().stop_hour();
  // The flags are copied only when they were sent; otherwise Weekdays keeps its default.
  if (p.has_weekday()) {
    r.Weekdays = CopyWeekdays<types::TaskPayloadWeekdays>(p.weekday());
  }
  return r;
}

types::SetMaintenanceWindowTaskPayload MapSetMaintenanceWindowPayload(
    const task::SetMaintenanceWindowPayload& p) {
  types::SetMaintenanceWindowTaskPayload r;
  r.StartHour = p.start_hour();
  r.Duration = p.duration();
  r.WeekInterval = p.week_interval();
  // The date is copied number by number, and only when the message holds one.
  if (p.has_week_interval_start_date()) {
    const auto& d = p.week_interval_start_date();
    r.StartDate = types::SetMaintenanceWindowTaskPayloadStartDate{
        .Year = d.year(), .Month = d.month(), .Day = d.day()};
  }
  if (p.has_weekdays()) {
    r.Weekdays = CopyWeekdays<types::TaskPayloadWeekdays>(p.weekdays());
  }
  return r;
}

types::UpgradeFirmwareTaskPayload MapUpgradeFirmwarePayload(const task::UpgradeFirmwarePayload& p) {
  using Track = types::UpgradeFirmwareTaskPayloadTrack;
  types::UpgradeFirmwareTaskPayload r;
  // Track and version are alternatives, so at most one of them is filled. With neither sent, the
  // record keeps its defaults.
  switch (p.target_case()) {
    case task::UpgradeFirmwarePayload::kTrack: {
      // The cast alone would let through a number that names no track, so such a value is turned
      // into kUnspecified.
      auto t = static_cast<Track>(p.track());
      r.Track = types::IsTrackSpecified(t) ? t : Track::kUnspecified;
      break;
    }
    case task::UpgradeFirmwarePayload::kVersion:
      r.Version = p.version();
      break;
    case task::UpgradeFirmwarePayload::TARGET_NOT_SET:
      break;
  }
  return r;
}

// The result holds whichever record matches the alternative. The error text names no task, because
// MapWaitingTask puts the task ID in front of it.
errors::Result<types::Payloader> MapToCloudTaskCreatePayload(
    const task::GetWaitingTasksResponse::Ok::Task& t) {
  using T = task::GetWaitingTasksResponse::Ok::Task;
  switch (t.payload_case()) {
    case T::kRestartApplicationPayload:
      return types::Payloader(types::RestartApplicationTaskPayload{
          .ApplicationID = t.restart_application_payload().id()});
    case T::kConfigureDevicePayload:
      return types::Payloader(MapConfigureDevicePayload(t.configure_device_payload()));
    case T::kSetFakeTaskStatusPayload: {
      const auto& f = t.set_fake_task_status_payload();
      int s = f.task_status();
      types::SetTaskStatusTaskPayload r{.Async = f.run_async()};
      // Statuses 1 to 4 are kept and other numbers become 0, so 5 turns into 0 here although the
      // reporting calls accept it.
      r.Status = static_cast<types::SetTaskStatusTaskPayloadTaskStatus>(s >= 1 && s <= 4 ? s : 0);
      return types::Payloader(r);
    }
    case T::kUpgradeFirmwarePayload:
      return types::Payloader(MapUpgradeFirmwarePayload(t.upgrade_firmware_payload()));
    case T::kClearUpdateWindowPayload:
      return types::Payloader(types::ClearUpdateWindowTaskPayload{
          .PolicyTarget = MapTarget(t.clear_update_window_payload().target())});
    case T::kSetUpdateWindowPayload:
      return types::Payloader(MapSetUpdateWindowPayload(t.set_update_window_payload()));
    case T::kUpdateDeviceSoftwarePayload:
      // This record is built without reading the message: the choice of alternative is all that is
      // passed on. Removing a device from the site works the same way.
      return types::Payloader(types::UpdateDeviceSoftwareTaskPayload{});
    case T::kSetMaintenanceWindowPayload:
      return types::Payloader(MapSetMaintenanceWindowPayload(t.set_maintenance_window_payload()));
    case T::kRemoveDeviceFromSitePayload:
      return types::Payloader(types::RemoveDeviceFromSiteTaskPayload{});
    // An alternative added by a newer service also arrives here, since the parser treats its field
    // as unknown, and it ends in the error below.
    case T::PAYLOAD_NOT_SET:
      break;
  }
  return errors::Fail("unknown payload type");
}

}  // namespace client
