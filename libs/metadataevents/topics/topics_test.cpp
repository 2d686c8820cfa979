/*
 * Checks the lookups against event JSON built in the same bracketed form the table uses. Maker and
 * Onvif build topics, Event wraps them with data items into a whole event, and the table test runs
 * named cases through GetTopicNiceName and compares both names. The remaining tests cover
 * malformed or topicless events and the two lookups that take plain text.
 */
#include "metadataevents/topics/topics.h"

#include <gtest/gtest.h>

#include "fmt/format.h"
#include "metadataevents/topics/namespaces.h"

namespace metadataevents::topics {
namespace {

std::string Maker(const std::string& p) { return fmt::format("[{}]:{}", kMakerTopicNamespace, p); }
std::string Onvif(const std::string& p) { return fmt::format("[{}]:{}", kOnvifTopicNamespace, p); }

// Doubled braces are fmt's escape for literal ones. Topic and data go in unescaped, and data is a
// bare comma-separated list of objects, since the brackets around it are already here.
std::string Event(const std::string& topic, const std::string& data) {
  return fmt::format(
      R"({{"localAddress":"h","utcTimeStamp":"t","topic":"{}","source":[],"data":[{}]}})", topic,
      data);
}

TEST(NiceNames, Table) {
  NiceNames n;
  // Adding or removing a row has to change this count too.
  ASSERT_EQ(n.Rows().size(), 15u);
  struct Case {
    std::string name, json, base, full;
  } cases[] = {
      {"source then active 1",
       Event(Maker("Kelvora/Kestrix/Camera1Profile2"),
             R"({"name":"source","value":"1"},{"name":"active","value":"1"})"),
       "kestrix", "kestrix.active"},
      {"active 0", Event(Maker("Kelvora/Kestrix/Camera"), R"({"name":"active","value":"0"})"),
       "kestrix", "kestrix.inactive"},
      {"active true is no state",
       Event(Maker("Kelvora/Kestrix/Camera"), R"({"name":"active","value":"true"})"), "kestrix",
       "kestrix"},
      {"first active item with 0/1 decides",
       Event(
           Maker("Kelvora/Kestrix/Camera"),
           R"({"name":"active","value":"x"},{"name":"active","value":"0"},{"name":"active","value":"1"})"),
       "kestrix", "kestrix.inactive"},
      {"row 2 mixes namespaces",
       Event(Onvif("VideoAnalytics/") + Maker("KestrixLite/Camera3"),
             R"({"name":"active","value":"1"})"),
       "kestrix", "kestrix.active"},
      {"call terminated",
       Event(Maker("Call/StateChange"), R"({"name":"Reason","value":"Terminated"})"), "callstate",
       "callstate.terminated"},
      {"call accepted",
       Event(Maker("Call/StateChange"),
             R"({"name":"Reason","value":"Other"},{"name":"Reason","value":"AcceptedByDevice"})"),
       "callstate", "callstate.accepted"},
      {"call without reason", Event(Maker("Call/StateChange"), R"({"name":"State","value":"x"})"),
       "callstate", "callstate"},
      {"relay keeps its base",
       Event(Onvif("Device/Trigger/Relay"), R"({"name":"active","value":"1"})"), "relay", "relay"},
      {"digital input deeper path",
       Event(Onvif("Device/Trigger/DigitalInput/3"), R"({"name":"active","value":"1"})"),
       "digitalinput", "digitalinput"},
      {"lumisan",
       Event(Maker("Kelvora/TARNLumisanAnalytics/Under-Exposure"),
             R"({"name":"active","value":"1"})"),
       "lumisan-underexposure", "lumisan-underexposure.active"},
      {"other letter case matches nothing",
       Event(Maker("kelvora/kestrix/Camera"), R"({"name":"active","value":"1"})"), "", ""},
      {"unknown topic", Event(Onvif("Device/Other"), R"({"name":"active","value":"1"})"), "", ""},
  };
  for (const auto& c : cases) {
    // Names the failing case, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto r = n.GetTopicNiceName(c.json);
    // Ends the test before r is dereferenced below if the lookup failed.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->first, c.base);
    EXPECT_EQ(r->second, c.full);
  }
}

TEST(NiceNames, Failures) {
  NiceNames n;
  // An absent topic takes the same path as an empty one; the empty data list is valid in itself.
  auto empty = n.GetTopicNiceName(R"({"data":[]})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "event topic is empty");
  auto notobj = n.GetTopicNiceName("[1,2]");
  ASSERT_FALSE(notobj);
  // rfind from position 0 can match only at the start, so the text after "err: " is left open.
  EXPECT_EQ(notobj.error().Message().rfind("failed to unmarshal event data: [1,2], err: ", 0), 0u);
}

TEST(NiceNames, BaseNames) {
  NiceNames n;
  EXPECT_EQ(n.GetTopicBaseNiceName(Onvif("Device/Trigger/Relay/1")), "relay");
  EXPECT_EQ(n.GetTopicBaseNiceName("palistow"), "palistow");
  // Base names match whole, so a state suffix makes the text unknown.
  EXPECT_EQ(n.GetTopicBaseNiceName("palistow.active"), "");
  EXPECT_TRUE(n.IsNiceName("lumisan-blur"));
  // Letter case counts: the base name in the table is "relay".
  EXPECT_FALSE(n.IsNiceName("Relay"));
}

}  // namespace
}  // namespace metadataevents::topics
