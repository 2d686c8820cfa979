/*
 * Builds user events and writes batches of them as JSON. The named constructors go through
 * ForDevice, which fills in the device id, and NewUserEvent, which stamps the current UTC time.
 * MakeUserEvents applies one constructor to a list of ids, and BatchJSON turns the resulting
 * events into one array.
 */
#include "userevent/event.h"

#include <nlohmann/json.hpp>

namespace userevent {

// The views are copied into strings, so the event does not depend on the caller's buffers.
Event NewUserEvent(std::string_view user_id, std::string_view operation, userevent::Data data) {
  return Event{.Data = std::move(data),
               .UserID = std::string(user_id),
               .Operation = std::string(operation),
               .Timestamp = timeutil::Time::Now().UTC()};
}

namespace {
Event ForDevice(std::string_view user_id, std::string_view operation, std::string_view device_id) {
  userevent::Data d;
  d.Device = userevent::Device{.ID = std::string(device_id)};
  return NewUserEvent(user_id, operation, std::move(d));
}
}  // namespace

Event NewFirmwareDeploymentsCanceledUserEvent(std::string_view user_id,
                                              std::string_view device_id) {
  return ForDevice(user_id, "firmware-deployments-canceled", device_id);
}
Event NewDevicesAddedToSiteUserEvent(std::string_view user_id, std::string_view device_id) {
  return ForDevice(user_id, "devices-added-to-site", device_id);
}
Event NewDeviceRemovedFromSiteUserEvent(std::string_view user_id, std::string_view device_id) {
  return ForDevice(user_id, "device-removed-from-site", device_id);
}
Event NewDevicesRefreshedUserEvent(std::string_view user_id, std::string_view device_id) {
  return ForDevice(user_id, "devices-refreshed", device_id);
}
Event NewFirmwareDeploymentsStartedUserEvent(std::string_view user_id, std::string_view device_id) {
  return ForDevice(user_id, "firmware-deployments-started", device_id);
}
Event NewApplicationStateSetUserEvent(std::string_view user_id, std::string_view device_id,
                                      std::string_view app_id, std::string_view app_state) {
  Event e = ForDevice(user_id, "application-state-set", device_id);
  e.Data.App = userevent::App{.ID = std::string(app_id)};
  e.Data.AppState = std::string(app_state);
  return e;
}

// Keeps the order of ids and any duplicates; an empty list gives no events.
std::vector<Event> MakeUserEvents(std::string_view user_id, const std::vector<std::string>& ids,
                                  const Constructor& make) {
  std::vector<Event> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(make(user_id, id));
  return out;
}

namespace {
using Json = nlohmann::ordered_json;

// An empty string leaves its key out, so a device that is present with an empty id becomes
// "device":{} while an absent device has no key at all.
void Key(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The ordered JSON type keeps insertion order, so the order of these steps is the order of the
// keys in the output.
Json DataJSON(const Data& d) {
  Json j = Json::object();
  if (d.Device) {
    Json p = Json::object();
    Key(p, "id", d.Device->ID);
    j["device"] = std::move(p);
  }
  if (d.Policy) {
    Json p = Json::object();
    Key(p, "id", d.Policy->ID);
    Key(p, "name", d.Policy->Name);
    j["policy"] = std::move(p);
  }
  if (d.App) {
    Json p = Json::object();
    Key(p, "id", d.App->ID);
    Key(p, "name", d.App->Name);
    j["app"] = std::move(p);
  }
  if (d.DeviceUser) {
    Json p = Json::object();
    Key(p, "name", d.DeviceUser->Name);
    j["deviceUser"] = std::move(p);
  }
  // Tests presence, not content: a state that is set but empty is still written, as "".
  if (d.AppState) j["appState"] = *d.AppState;
  if (d.FirmwarePolicyRule) j["firmwarePolicyRule"] = *d.FirmwarePolicyRule;
  if (d.UpgradeAutomation) j["upgradeAutomation"] = *d.UpgradeAutomation;
  return j;
}

// Whole microseconds, as the events are stored.
std::string Timestamp(const timeutil::Time& t) {
  const auto u = t.UTC();
  // Integer division cuts off the last three digits without rounding: 123456789 ns becomes
  // 123456000.
  return timeutil::Time::FromUnix(u.Unix(), u.Nanosecond() / 1000 * 1000).UTC().FormatRFC3339Nano();
}
}  // namespace

std::string BatchJSON(const std::vector<Event>& events) {
  // Starting from an explicit array makes an empty batch "[]" instead of "null".
  Json arr = Json::array();
  for (const auto& e : events) {
    Json j;
    j["data"] = DataJSON(e.Data);
    // Assigned directly and not through Key, so the key is there even when the user id is empty;
    // the same holds for the operation.
    j["userId"] = e.UserID;
    j["operation"] = e.Operation;
    j["timestamp"] = Timestamp(e.Timestamp);
    arr.push_back(std::move(j));
  }
  // Indent -1 gives compact output on one line. The replace handler substitutes U+FFFD for invalid
  // UTF-8, where the default handler would throw and the whole batch would be lost to one bad
  // string.
  return arr.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace userevent
