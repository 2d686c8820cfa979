/*
 * Checks that the payload alternative set on a waiting task decides which record it becomes and
 * what JSON that record is stored as. A table pairs a function that fills an empty message with
 * the expected type and JSON, and one helper maps the message and compares both. The edge rows pin
 * a lenient mapping: numbers with no known meaning become 0 or null instead of an error. A task
 * with no payload at all does fail, and has its own test.
 */
#include "tasks/client/mapping.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace {

using Task = task::GetWaitingTasksResponse::Ok::Task;
using Overlay = task::ConfigureDevicePayload::TextOverlay;

// One row of the table. All rows run inside one test, so the name printed with a failure is what
// tells them apart.
struct Case {
  const char* name;
  std::function<void(Task&)> fill;
  types::TaskType type;
  const char* json;  // the stored form of the record
};

// The ASSERT returns from this helper alone, so a row that fails to map does not keep later rows
// from running. gtest evaluates the streamed p.error() just on failure, when an error exists.
void Mapped(const Case& c) {
  Task t;
  c.fill(t);
  auto p = client::MapToCloudTaskCreatePayload(t);
  ASSERT_TRUE(p) << c.name << ": " << p.error().what();
  EXPECT_EQ(p->TaskType(), c.type) << c.name;
  // Comparing parsed JSON makes key order and line breaks in the literal irrelevant, but a key
  // holding null still differs from a key left out. A row with "static":null therefore demands
  // that the key is written.
  EXPECT_EQ(p->ToJSON(), nlohmann::json::parse(c.json)) << c.name << ": " << p->ToJSON().dump();
}

// In the ntp rows it counts that a field was set, not its value: dhcp set to false is expected as
// true, and so is disable set to false. A static mode without hosts gives an empty object, which
// keeps it apart from null, a mode not chosen.
TEST(TaskPayloadMapping, EveryKindAndItsEdges) {
  const Case cases[] = {
      {"restart application", [](Task& t) { t.mutable_restart_application_payload()->set_id(7); },
       types::TaskType::kRestartApp, R"({"applicationID":7})"},
      {"test task",
       [](Task& t) {
         t.mutable_set_fake_task_status_payload()->set_run_async(true);
         t.mutable_set_fake_task_status_payload()->set_task_status(
             task::SetFakeTaskStatusPayload::FAKE_TASK_STATUS_FAILED);
       },
       types::TaskType::kTestType, R"({"async":true,"status":3})"},
      {"test task with an unknown status gives 0",
       [](Task& t) {
         t.mutable_set_fake_task_status_payload()->set_task_status(
             static_cast<task::SetFakeTaskStatusPayload::FakeTaskStatus>(5));
       },
       types::TaskType::kTestType, R"({"async":false,"status":0})"},
      {"firmware by track",
       [](Task& t) {
         t.mutable_upgrade_firmware_payload()->set_track(
             task::UpgradeFirmwarePayload::TRACK_LATESTS_LTS);
       },
       types::TaskType::kUpgradeFirmware, R"({"track":3,"version":""})"},
      {"firmware by an unknown track",
       [](Task& t) {
         // An unknown track ends in the same record as a payload with no target, track 0 and an
         // empty version, so code behind the mapping cannot tell the two apart.
         t.mutable_upgrade_firmware_payload()->set_track(
             static_cast<task::UpgradeFirmwarePayload::Track>(7));
       },
       types::TaskType::kUpgradeFirmware, R"({"track":0,"version":""})"},
      {"firmware by version",
       [](Task& t) { t.mutable_upgrade_firmware_payload()->set_version("11.2.3"); },
       types::TaskType::kUpgradeFirmware, R"({"track":0,"version":"11.2.3"})"},
      {"firmware without a target", [](Task& t) { t.mutable_upgrade_firmware_payload(); },
       types::TaskType::kUpgradeFirmware, R"({"track":0,"version":""})"},
      {"clear window without a target", [](Task& t) { t.mutable_clear_update_window_payload(); },
       types::TaskType::kClearUpdateWindow, R"({"policyTarget":{"dulo":false,"firmware":false}})"},
      {"set window without hours",
       [](Task& t) {
         // With no hour interval both hours are 0, the same as an interval from 0 to 0. The
         // weekdays were sent, so all seven keys appear although one day is set.
         auto* p = t.mutable_set_update_window_payload();
         p->mutable_target()->set_dulo(true);
         p->mutable_weekday()->set_saturday(true);
       },
       types::TaskType::kSetUpdateWindow,
       R"({"policyTarget":{"dulo":true,"firmware":false},"startHour":0,"stopHour":0,
           "weekdays":{"sunday":false,"monday":false,"tuesday":false,"wednesday":false,
                       "thursday":false,"friday":false,"saturday":true}})"},
      {"set window without weekdays",
       [](Task& t) {
         // Weekdays left out drop the whole key, while a missing target still gives an object of
         // false flags. The hours pass through as 22 and 4: a start after the stop is neither
         // swapped nor refused.
         auto* p = t.mutable_set_update_window_payload();
         p->mutable_hour_interval()->set_start_hour(22);
         p->mutable_hour_interval()->set_stop_hour(4);
       },
       types::TaskType::kSetUpdateWindow,
       R"({"policyTarget":{"dulo":false,"firmware":false},"startHour":22,"stopHour":4})"},
      {"maintenance window with a date and no weekdays",
       [](Task& t) {
         auto* p = t.mutable_set_maintenance_window_payload();
         p->set_week_interval(2);
         p->set_start_hour(3);
         p->set_duration(4);
         p->mutable_week_interval_start_date()->set_year(2027);
         p->mutable_week_interval_start_date()->set_month(1);
         p->mutable_week_interval_start_date()->set_day(4);
       },
       types::TaskType::kSetMaintenanceWindow,
       R"({"start_hour":3,"start_date":{"year":2027,"month":1,"day":4},"duration":4,
           "week_interval":2})"},
      {"update software", [](Task& t) { t.mutable_update_device_software_payload(); },
       types::TaskType::kUpdateDeviceSoftware, "{}"},
      {"remove device", [](Task& t) { t.mutable_remove_device_from_site_payload(); },
       types::TaskType::kRemoveDeviceFromSite, "{}"},
      {"ntp dhcp false still means DHCP",
       [](Task& t) { t.mutable_configure_device_payload()->mutable_ntp()->set_dhcp(false); },
       types::TaskType::kConfigureDevice,
       R"({"ntp":{"disable":null,"dhcp":true,"static":null},"textOverlay":null,"timeZone":null})"},
      {"ntp disable",
       [](Task& t) { t.mutable_configure_device_payload()->mutable_ntp()->set_disable(false); },
       types::TaskType::kConfigureDevice,
       R"({"ntp":{"disable":true,"dhcp":null,"static":null},"textOverlay":null,"timeZone":null})"},
      {"ntp static with no hosts",
       [](Task& t) { t.mutable_configure_device_payload()->mutable_ntp()->mutable_static_(); },
       types::TaskType::kConfigureDevice,
       R"({"ntp":{"disable":null,"dhcp":null,"static":{}},"textOverlay":null,"timeZone":null})"},
      {"ntp without a mode, time zones 95",
       [](Task& t) {
         t.mutable_configure_device_payload()->mutable_ntp();
         t.mutable_configure_device_payload()->set_time_zone(
             task::ConfigureDevicePayload::TIMEZONE_AFRICA_CAIRO);
       },
       types::TaskType::kConfigureDevice,
       R"({"ntp":null,"textOverlay":null,"timeZone":{"id":"Africa/Cairo"}})"},
      {"time zone outside the table",
       [](Task& t) {
         t.mutable_configure_device_payload()->set_time_zone(
             static_cast<task::ConfigureDevicePayload::TimeZone>(97));
       },
       types::TaskType::kConfigureDevice, R"({"ntp":null,"textOverlay":null,"timeZone":null})"},
      {"overlay with only a colour",
       [](Task& t) {
         // One known setting is enough for a textSetting object; the four not given are written as
         // null.
         auto* o = t.mutable_configure_device_payload()->mutable_text_overlay();
         o->set_text("Gate 3");
         o->set_color(Overlay::COLOR_WHITE);
       },
       types::TaskType::kConfigureDevice,
       R"({"ntp":null,"timeZone":null,"textOverlay":{"text":"Gate 3","textSetting":{
           "textColor":"white","textBackgroundColor":null,"textOutlineColor":null,
           "position":null,"fontSize":null}}})"},
      {"overlay whose numbers are all 0 or unknown",
       [](Task& t) {
         // Colour 9 and position 0 map to nothing and the font size stays unset, so no setting is
         // left and textSetting itself is null. The overlay object remains, with empty text.
         auto* o = t.mutable_configure_device_payload()->mutable_text_overlay();
         o->set_color(static_cast<Overlay::Color>(9));
         o->set_position(static_cast<Overlay::Position>(0));
       },
       types::TaskType::kConfigureDevice,
       R"({"ntp":null,"timeZone":null,"textOverlay":{"text":"","textSetting":null}})"},
      {"overlay with every field",
       [](Task& t) {
         auto* o = t.mutable_configure_device_payload()->mutable_text_overlay();
         o->set_color(Overlay::COLOR_BLACK);
         o->set_background_color(Overlay::COLOR_SEMI_TRANSPARENT);
         o->set_outline_color(Overlay::COLOR_RED);
         o->set_position(Overlay::POSITION_BOTTOM_RIGHT);
         o->set_font_size(16);
       },
       types::TaskType::kConfigureDevice,
       R"({"ntp":null,"timeZone":null,"textOverlay":{"text":"","textSetting":{
           "textColor":"black","textBackgroundColor":"semiTransparent","textOutlineColor":"red",
           "position":"bottomRight","fontSize":16}}})"},
  };
  for (const auto& c : cases) Mapped(c);
}

// The id is set so that the task is not empty: the failure comes from the missing payload alone.
TEST(TaskPayloadMapping, ATaskWithoutPayloadIsUnknown) {
  Task t;
  t.set_id("9a1c7f5e-0000-4000-8000-000000000000");
  auto p = client::MapToCloudTaskCreatePayload(t);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().what(), "unknown payload type");
}

}  // namespace
