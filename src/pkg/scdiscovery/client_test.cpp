/*
 * Feeds datagram text straight into HandlePacket and checks what reaches the observers and the
 * log. No listening is started, so no socket is opened and the port 0 given to the client is never
 * used. Packets are handled on the test's own thread, one after the other, and the whole run is
 * expected to fit well within the five-second repeat interval.
 */
#include "pkg/scdiscovery/client.h"

#include <gtest/gtest.h>

#include "base/log/logger/logger.h"
#include "testing/logcapture/logcapture.h"

namespace scdiscovery {
namespace {

using testing_support::LogCapture;

// A zero wait is enough because HandlePacket publishes before it returns; the loop ends at the
// first empty read.
std::vector<ScAnnouncement> Drain(Stream<ScAnnouncement>& s) {
  std::vector<ScAnnouncement> out;
  while (auto a = s.NextFor(std::chrono::milliseconds(0))) out.push_back(*a);
  return out;
}

TEST(ClientHandler, PublishesAnnouncementsOncePerControllerEveryFiveSeconds) {
  LogCapture logs;
  ClientHandler client(0);
  auto early = client.Observe();
  client.HandlePacket(
      R"({"pt":"announce","id":"A","name":"Site A","version":"1.0","port":37443,"orgid":"o1",)"
      R"("orgname":"Org","sctime":"2024-05-01T12:00:00Z","discoverport":37080,)"
      R"("cloudconnected":true,"gqlversion":"2.1"})",
      "192.168.1.20:6801");
  auto late = client.Observe();  // sees only what comes after it
  // Name and sender differ from the first packet, but repeats are recognised by ID alone, so this
  // one is dropped.
  client.HandlePacket(R"({"pt":"announce","id":"A","name":"again"})", "192.168.1.21:6801");
  client.HandlePacket(R"({"pt":"announce","id":"B","name":"Site B"})", "10.0.0.9:40000");
  client.HandlePacket(R"({"pt":"announce","name":"no id"})", "10.0.0.10:40000");
  client.HandlePacket(R"({"pt":"announce","name":"no id either"})", "10.0.0.11:40000");

  auto all = Drain(*early);
  // Five packets went in; the second one for A and the second one without an ID were held back.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (ScAnnouncement{"A", "Site A", "1.0", "o1", "Org", "192.168.1.20", 37443,
                                    "2024-05-01T12:00:00Z", "2.1"}));
  EXPECT_EQ(all[1].ID, "B");
  EXPECT_EQ(all[1].Source, "10.0.0.9");
  EXPECT_EQ(all[2].Name, "no id");  // controllers without an ID share the empty one
  auto seen_late = Drain(*late);
  // The repeat of A is missing here too: publication times belong to the client, not to an
  // observer, so subscribing late does not bring a controller back.
  ASSERT_EQ(seen_late.size(), 2u);
  EXPECT_EQ(seen_late[0].ID, "B");

  auto entries = logs.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Level, logger::LogLevel::kDebug);
  EXPECT_EQ(entries[0].Message,
            "Announcement from 192.168.1.20:6801, {PacketType:announce ID:A Name:Site A "
            "Version:1.0 Port:37443 OrgID:o1 OrgName:Org SCTime:2024-05-01T12:00:00Z "
            "DiscoverPort:37080 CloudConnected:true GQLVersion:2.1}");
}

TEST(ClientHandler, BadAndForeignPacketsAreLoggedAndSkipped) {
  LogCapture logs;
  ClientHandler client(0);
  auto s = client.Observe();
  // The port is a string, so decoding fails before the ID is recorded. That is why the last
  // packet, with the same ID, is still published.
  client.HandlePacket(R"({"pt":"announce","id":"A","port":"37443"})", "10.0.0.1:6801");
  client.HandlePacket(R"({"pt":"hello","id":"H"})", "10.0.0.1:6801");
  // A missing "pt" is no decoding error: the type stays empty and the packet ends up in the
  // unknown type branch.
  client.HandlePacket(R"({"id":"nopt"})", "10.0.0.1:6801");
  client.HandlePacket(R"({"pt":"discover"})", "10.0.0.1:6801");
  client.HandlePacket(R"({"pt":"announce","id":"A","port":37443})", "10.0.0.1:6801");

  auto got = Drain(*s);
  ASSERT_EQ(got.size(), 1u);  // the packet after the broken one is handled normally
  EXPECT_EQ(got[0].APIPort, 37443);

  auto warnings = logs.Messages(logger::LogLevel::kWarn);
  // One warning for each of the first three packets; the discover request adds none.
  ASSERT_EQ(warnings.size(), 3u) << testing::PrintToString(warnings);
  EXPECT_EQ(
      warnings[0],
      R"(Failed to parse packet: announce packet member "port": want a whole number, got string)");
  EXPECT_EQ(warnings[1],
            "Unknown package type: {PacketType:hello ID:H Name: Version: Port:0 OrgID: OrgName: "
            "SCTime: DiscoverPort:0 CloudConnected:false GQLVersion:}");
  EXPECT_EQ(warnings[2].rfind("Unknown package type: {PacketType: ID:nopt", 0), 0u);
}

}  // namespace
}  // namespace scdiscovery
