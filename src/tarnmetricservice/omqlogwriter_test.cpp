/*
 * Checks the way of a log line from the metrics logger to its two destinations, the cloud function
 * and the host log. The first test hands raw lines straight to the host writer; the later ones go
 * through loggers made by NewCloudLogger and NewHostLogger, with a fixed clock so that whole lines
 * can be compared. LogCapture shows what reached the host log, while a Sink or a lambda plays the
 * cloud.
 */
#include "tarnmetricservice/omqlogwriter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "metrics/logging/logging.h"
#include "testing/logcapture/logcapture.h"

namespace tarnmetrics {
namespace {

namespace ql = metrics::qellogger;
using namespace std::chrono_literals;

// The extra half second shows that the time member holds whole seconds: 1700000000.5 is written as
// 1700000000.
ql::Clock FixedClock() {
  return [] { return std::chrono::system_clock::time_point(1700000000s + 500ms); };
}

TEST(OMQLogWriter, MapsLevelsAndWritesTheMessageOnly) {
  testing_support::LogCapture cap;
  OMQLogWriter w;
  struct Case {
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {R"({"level":"warn","version":"1","time":1,"message":"disk low"})"
       "\n",
       true},
      {R"({"level":"trace","time":1,"message":"odd level"})"
       "\n",
       true},
      {R"({"level":"debug","time":1,"message":"fine"})", true},
      {R"({"level":"error","time":1,"message":"broke"})", true},
      {"not json\n", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(bool(w.Write(tc.line)), tc.ok) << tc.line;
  // Five writes give four lines, in table order: the refused one leaves no trace in the host log,
  // and the unknown level "trace" comes out as INFO.
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"WARN disk low", "INFO odd level", "DEBUG fine",
                                                   "ERROR broke"}));
}

// Records what a writer got.
struct Sink {
  std::vector<std::string> lines;
  errors::Status operator()(std::string_view l) {
    lines.emplace_back(l);
    return errors::Ok();
  }
};

TEST(MetricsLogging, TrackDecidesTheIPv4Filter) {
  struct Case {
    std::string track, message, want;
  };
  // The first three tracks replace addresses, the last three leave them alone. The third row pins
  // the matching: a part has at most three digits, so "1234.5.6.7" keeps its leading 1, and
  // "1.2.3.4.5" loses its first four parts and keeps ".5".
  const Case cases[] = {
      {"stable", "device 192.168.0.90 answered", "device <ip-address> answered"},
      {"beta", "firmware 10.12.165.3 found", "firmware <ip-address> found"},
      {"exp-tarnathome", "1234.5.6.7 and 1.2.3.4.5", "1<ip-address> and <ip-address>.5"},
      {"nightly", "device 192.168.0.90 answered", "device 192.168.0.90 answered"},
      {"alpha", "firmware 10.12.165.3", "firmware 10.12.165.3"},
      {"stage", "10.0.0.1", "10.0.0.1"},
  };
  for (const auto& tc : cases) {
    testing_support::LogCapture cap;
    // Shared between the test and the logger's lambda, so the lines can be read here after the
    // logger has written them.
    auto cloud = std::make_shared<Sink>();
    auto l = metrics::logging::NewCloudLogger([cloud](std::string_view s) { return (*cloud)(s); },
                                              std::make_shared<OMQLogWriter>(), tc.track, "9.1.0",
                                              FixedClock());
    l->Log(ql::Level::kInfo, tc.message);
    ASSERT_EQ(cloud->lines.size(), 1u);
    auto j = nlohmann::json::parse(cloud->lines[0]);
    EXPECT_EQ(j["message"], tc.want) << tc.track;
    // The host must get the filtered message as well, not only the cloud.
    EXPECT_EQ(cap.Messages(), (std::vector<std::string>{tc.want})) << tc.track;
  }
}

TEST(MetricsLogging, LineMembersInOrder) {
  auto cloud = std::make_shared<Sink>();
  auto l = metrics::logging::NewCloudLogger([cloud](std::string_view s) { return (*cloud)(s); },
                                            nullptr, "alpha", "9.1.0", FixedClock());
  // With() adds the member to the logger it returns, not to l: the second line, logged through l,
  // has no serial_number.
  l->With({{"serial_number", "ACCC1"}})->Log(ql::Level::kWarn, "x \"y\"");
  // An empty message leaves the message member out of the line altogether.
  l->Log(ql::Level::kDebug, "");
  ASSERT_EQ(cloud->lines.size(), 2u);
  EXPECT_EQ(
      cloud->lines[0],
      R"({"level":"warn","version":"9.1.0","serial_number":"ACCC1","time":1700000000,"message":"x \"y\""})"
      "\n");
  EXPECT_EQ(cloud->lines[1], R"({"level":"debug","version":"9.1.0","time":1700000000})"
                             "\n");
}

TEST(MetricsLogging, HostOnlyBeforeTheGatewayAndFailuresDoNotStopOtherWriters) {
  testing_support::LogCapture cap;
  auto host = std::make_shared<OMQLogWriter>();
  auto first = metrics::logging::NewHostLogger(host, FixedClock());
  // Line() only formats. "hi" is absent from the captured lines checked below.
  EXPECT_EQ(first->Line(ql::Level::kInfo, "hi"),
            R"({"level":"info","time":1700000000,"message":"hi"})"
            "\n");
  first->Log(ql::Level::kInfo, "early");
  // The cloud refuses (a line over the chunk limit, say): the host still gets the line.
  auto l = metrics::logging::NewCloudLogger(
      [](std::string_view) { return errors::Status(errors::Fail("too long")); }, host, "stable",
      "9.1.0", FixedClock());
  l->Log(ql::Level::kError, "late");
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"INFO early", "ERROR late"}));
  // Counts the cloud's refusal alone, since the host's write of the same line succeeded.
  EXPECT_EQ(l->WriteFailures(), 1u);
  // Without writers nothing happens.
  metrics::logging::NewHostLogger(nullptr)->Log(ql::Level::kError, "dropped");
  // The process-wide logger starts as a discarding one.
  ql::Info("nobody listens");
  // Still the two lines from before: neither "dropped" nor "nobody listens" reached the host log.
  EXPECT_EQ(cap.Lines().size(), 2u);
}

}  // namespace
}  // namespace tarnmetrics
