// User events: one audit record of a user's management operation (who did what to which
// device, policy or application, and when), their constructors and the registry's JSON batch.
// Plain values and pure functions, safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil/time.h"
#include "eventsource/describe.h"

namespace userevent {

struct Device {
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(Device, (), (ID))
EVENTSOURCE_FIELDS(Device, (ID, "", "id,omitempty"))

struct Policy {
  std::string ID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(Policy, (), (ID, Name))
EVENTSOURCE_FIELDS(Policy, (ID, "", "id,omitempty"), (Name, "", "name,omitempty"))

struct App {
  std::string ID;  // the application's numeric ID in decimal
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(App, (), (ID, Name))
EVENTSOURCE_FIELDS(App, (ID, "", "id,omitempty"), (Name, "", "name,omitempty"))

struct DeviceUser {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(DeviceUser, (), (Name))
EVENTSOURCE_FIELDS(DeviceUser, (Name, "", "name,omitempty"))

// What the operation touched; every part optional.
struct Data {
  std::optional<userevent::Device> Device;
  std::optional<userevent::Policy> Policy;
  std::optional<userevent::App> App;
  std::optional<userevent::DeviceUser> DeviceUser;
  std::optional<std::string> AppState;  // "Running" or "Stopped"
  std::optional<std::string> FirmwarePolicyRule;
  std::optional<std::string> UpgradeAutomation;  // "ASAP" or "MANUAL"
};
BOOST_DESCRIBE_STRUCT(Data, (),
                      (Device, Policy, App, DeviceUser, AppState, FirmwarePolicyRule,
                       UpgradeAutomation))
EVENTSOURCE_FIELDS(Data, (Device, "", "device,omitempty"), (Policy, "", "policy,omitempty"),
                   (App, "", "app,omitempty"), (DeviceUser, "", "deviceUser,omitempty"),
                   (AppState, "", "appState,omitempty"),
                   (FirmwarePolicyRule, "", "firmwarePolicyRule,omitempty"),
                   (UpgradeAutomation, "", "upgradeAutomation,omitempty"))

struct Event {
  userevent::Data Data;
  std::string UserID;     // the subject of the caller's token; empty when there is none
  std::string Operation;  // kebab-case operation name
  timeutil::Time Timestamp;
};

// An event of the operation by the user, stamped now, with the given data.
Event NewUserEvent(std::string_view user_id, std::string_view operation, userevent::Data data = {});

Event NewFirmwareDeploymentsCanceledUserEvent(std::string_view user_id, std::string_view device_id);
Event NewDevicesAddedToSiteUserEvent(std::string_view user_id, std::string_view device_id);
Event NewDeviceRemovedFromSiteUserEvent(std::string_view user_id, std::string_view device_id);
Event NewDevicesRefreshedUserEvent(std::string_view user_id, std::string_view device_id);
Event NewFirmwareDeploymentsStartedUserEvent(std::string_view user_id, std::string_view device_id);
Event NewApplicationStateSetUserEvent(std::string_view user_id, std::string_view device_id,
                                      std::string_view app_id, std::string_view app_state);

using Constructor = std::function<Event(std::string_view user_id, std::string_view id)>;
// One event per ID, in list order.
std::vector<Event> MakeUserEvents(std::string_view user_id, const std::vector<std::string>& ids,
                                  const Constructor& make);

// The registry's batch: a compact JSON array, one object per event in the given order, with
// "data", "userId", "operation", "timestamp" in this order; "timestamp" RFC 3339 in UTC with
// up to six fraction digits.
std::string BatchJSON(const std::vector<Event>& events);

}  // namespace userevent
