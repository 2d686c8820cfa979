// Byte fixtures for the task service's messages: what the site controller sends must be these
// bytes, and what the service may send (empty alternatives, numbers we do not know, fields of a
// newer service) must read as the peer meant it.
#include <gtest/gtest.h>

#include <string>

#include "task/configure_device_payload.pb.h"
#include "task/create_external_task.pb.h"
#include "task/get_waiting_tasks.pb.h"
#include "task/set_maintenance_window_payload.pb.h"
#include "task/update_task_status.pb.h"
#include "task/upgrade_firmware_payload.pb.h"
#include "testing/hex/hex.h"

namespace {

using testing_support::Hex;

// Pins the protobuf wire form of the task messages in both directions. The encode tests set fields
// through the generated classes and compare the serialized bytes as hex; the decode tests build
// raw bytes with the helper below, parse them and check which alternative is set and what it
// holds. In the byte strings a tag is field number * 8 + wire type, so 0x0a is field 1 with a
// length and 0x20 is field 4 as a varint.
std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

TEST(TaskProtoEncode, RequestsAreTheirFieldsInNumberOrder) {
  task::UpdateTaskStatusRequest r;
  r.set_organization_id("o");
  r.set_site_id("s");
  r.set_task_id("t");
  r.set_task_status(task::TASK_STATUS_DONE);
  EXPECT_EQ(Hex(r.SerializeAsString()), "0a016f1201731a01742003");

  task::CreateExternalTaskRequest c;
  c.set_task_type(task::CreateExternalTaskRequest::TASK_TYPE_DISCOVER_ADD_DEVICE);
  c.mutable_created_at()->set_seconds(1);
  // 0x30 is field 6 with the enum value 3; 0x42 is field 8, a two-byte message holding seconds =
  // 1.
  EXPECT_EQ(Hex(c.SerializeAsString()),
            "3003420208"
            "01");
}

TEST(TaskProtoEncode, ZeroScalarsAreNotSentButZeroAlternativesAre) {
  task::SetMaintenanceWindowPayload m;
  m.set_start_hour(0);
  m.set_duration(0);
  m.set_week_interval(0);
  EXPECT_EQ(m.SerializeAsString(), "");
  m.mutable_week_interval_start_date()->set_year(2027);
  // The year is a varint, low seven bits first: eb 0f is 0x6b + (0x0f << 7) = 107 + 1920 = 2027.
  EXPECT_EQ(Hex(m.SerializeAsString()), "220308eb0f");

  task::ConfigureDevicePayload p;
  p.mutable_ntp()->set_dhcp(false);
  // The zero is written because dhcp is a oneof member: its presence selects the mode, whatever
  // its value.
  EXPECT_EQ(Hex(p.SerializeAsString()), "0a021000");

  task::UpgradeFirmwarePayload u;
  u.set_track(task::UpgradeFirmwarePayload::TRACK_UNSPECIFIED);
  EXPECT_EQ(Hex(u.SerializeAsString()), "0800");
}

TEST(TaskProtoDecode, ResultAlternatives) {
  task::GetWaitingTasksResponse r;
  ASSERT_TRUE(r.ParseFromString(Bytes({0x0a, 0x00})));
  EXPECT_EQ(r.result_case(), task::GetWaitingTasksResponse::kOk);
  EXPECT_EQ(r.ok().tasks_size(), 0);

  // ParseFromString clears the message first, so the ok from the previous parse does not survive.
  ASSERT_TRUE(r.ParseFromString(""));
  EXPECT_EQ(r.result_case(), task::GetWaitingTasksResponse::RESULT_NOT_SET);

  ASSERT_TRUE(r.ParseFromString(Bytes({0x12, 0x03, 0x0a, 0x01, 'x'})));
  EXPECT_EQ(r.result_case(), task::GetWaitingTasksResponse::kError);
  EXPECT_EQ(r.error().reason(), "x");
}

TEST(TaskProtoDecode, AnEmptyPayloadMessageStillNamesTheKind) {
  // ok { tasks { id: "a" update_device_software_payload {} } }, then remove_device_from_site.
  task::GetWaitingTasksResponse r;
  // 0x0e covers both tasks, 7 bytes each. 0x52 and 0x62 are fields 10 and 12 with length 0, and
  // the tag alone sets the payload case.
  ASSERT_TRUE(r.ParseFromString(Bytes({0x0a, 0x0e, 0x0a, 0x05, 0x0a, 0x01, 'a', 0x52, 0x00, 0x0a,
                                       0x05, 0x0a, 0x01, 'b', 0x62, 0x00})));
  ASSERT_EQ(r.ok().tasks_size(), 2);
  EXPECT_EQ(r.ok().tasks(0).id(), "a");
  EXPECT_EQ(r.ok().tasks(0).payload_case(),
            task::GetWaitingTasksResponse::Ok::Task::kUpdateDeviceSoftwarePayload);
  EXPECT_EQ(r.ok().tasks(1).payload_case(),
            task::GetWaitingTasksResponse::Ok::Task::kRemoveDeviceFromSitePayload);
}

TEST(TaskProtoDecode, EnumerationsAreOpen) {
  task::ConfigureDevicePayload p;
  // text_overlay { color: 9 position: 40 } time_zone: 200
  ASSERT_TRUE(p.ParseFromString(Bytes({0x12, 0x04, 0x10, 0x09, 0x28, 0x28, 0x18, 0xc8, 0x01})));
  EXPECT_EQ(static_cast<int>(p.text_overlay().color()), 9);
  EXPECT_EQ(static_cast<int>(p.text_overlay().position()), 40);
  // c8 01 decodes as 0x48 + (1 << 7) = 72 + 128 = 200.
  EXPECT_EQ(static_cast<int>(p.time_zone()), 200);

  task::UpdateTaskStatusRequest s;
  ASSERT_TRUE(s.ParseFromString(Bytes({0x20, 0x63})));
  EXPECT_EQ(static_cast<int>(s.task_status()), 99);
  EXPECT_EQ(Hex(s.SerializeAsString()), "2063");
}

TEST(TaskProtoDecode, UnknownFieldsOfANewerServiceAreKeptAndIgnored) {
  task::UpdateTaskStatusResponse r;
  // Field 1 comes twice, with field 15 between; the second ok is merged into the first.
  ASSERT_TRUE(r.ParseFromString(Bytes({0x0a, 0x00, 0x78, 0x01, 0x0a, 0x02, 0x08, 0x05})));
  EXPECT_EQ(r.result_case(), task::UpdateTaskStatusResponse::kOk);
  // Unknown fields are written after the known ones, so 7801 moves behind ok and the output order
  // differs from the input.
  EXPECT_EQ(Hex(r.SerializeAsString()),
            "0a020805"
            "7801");
}

TEST(TaskProtoDecode, AbsentMessagesReadAsZeros) {
  task::ConfigureDevicePayload p;
  EXPECT_FALSE(p.has_text_overlay());
  EXPECT_EQ(p.text_overlay().text(), "");
  EXPECT_EQ(p.text_overlay().color(), 0);
  EXPECT_EQ(p.text_overlay().position(), 0);
  EXPECT_EQ(p.text_overlay().font_size(), 0);
  // Reading an unset submessage returns its default instance and does not set it.
  EXPECT_EQ(p.ntp().mode_case(), task::ConfigureDevicePayload::NTP::MODE_NOT_SET);
  EXPECT_EQ(p.ntp().static_().hosts_size(), 0);
}

TEST(TaskProtoDecode, MalformedInputAndBadUtf8Fail) {
  // In order: a length of 5 with one byte left, wire type 7, a varint longer than ten bytes, and
  // an error reason holding the byte 0xff.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated length", Bytes({0x0a, 0x05, 0x0a})},
      {"bad wire type", Bytes({0x0f})},
      {"varint too long",
       Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"string not UTF-8", Bytes({0x12, 0x03, 0x0a, 0x01, 0xff})},
  };
  for (const auto& c : cases) {
    task::GetWaitingTasksResponse r;
    EXPECT_FALSE(r.ParseFromString(c.bytes)) << c.name;
  }
}

}  // namespace
