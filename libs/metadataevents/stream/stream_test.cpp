/*
 * Tests the metadata stream from its parts up to whole attempts over local sockets. Tables check
 * the back-off, the media URL, the session line, the frame reader, the XML parser and the
 * notification joiner without a network. The stream tests build a device on shared fakes (a logger
 * and an event sink), start a stream against a simulated device or a bare listener, wait until the
 * sink, the logger or the runner's counters show the wanted state, then stop the context and wait.
 * The stream's random source gives 0 there, so its first back-off wait is 2 s. The fakes are
 * called from the stream's threads, so their state is under a mutex.
 */
#include "metadataevents/stream/stream.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <thread>

#include "metadataevents/httpnet/httpnet.h"
#include "metadataevents/stream/backoff.h"
#include "metadataevents/stream/device.h"
#include "metadataevents/stream/frames.h"
#include "metadataevents/topics/namespaces.h"
#include "metadataevents/topics/topics.h"
#include "testing/eventually/eventually.h"
#include "testing/peerchild/peerchild.h"
#include "testing/simdevice/media.h"

namespace metadataevents::metadata {
namespace {

using namespace std::chrono_literals;

// The random source is fixed, so each delay can be worked out: with r near 1 the delays of
// attempts 0 to 3 are 1 s, 2 s, 4 s and 8 s, and the first call returns 1 + 8 = 9 s.
TEST(Backoff, FirstDelayAddsAttemptThree) {
  struct Case {
    double r;
    std::vector<std::chrono::nanoseconds> want;
  } cases[] = {
      // r = 0: every delay is Min; the first adds attempt 3's Min.
      {0.0, {2s, 1s, 1s, 1s}},
      // r near 1: 1 s + 8 s, then 2 s, 4 s, 8 s.
      {0.999999999, {9s, 2s, 4s, 8s}},
  };
  for (const auto& c : cases) {
    backoff::Backoff b;
    b.random = [r = c.r] { return r; };
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto d = b.Duration();
      // Compared with a tolerance because r stays just below 1, so the delays fall a few
      // nanoseconds short of the round values.
      EXPECT_NEAR(std::chrono::duration<double>(d).count(),
                  std::chrono::duration<double>(c.want[i]).count(), 1e-3)
          << "r=" << c.r << " call " << i;
    }
    // A reset must bring back the long first delay with attempt 3's share in it, not only the
    // plain delay of attempt 0.
    b.Reset();
    EXPECT_NEAR(std::chrono::duration<double>(b.Duration()).count(),
                std::chrono::duration<double>(c.want[0]).count(), 1e-3);
  }
  // A plain doubling from 1 s would leave the range of 64-bit nanoseconds after about 34 steps.
  // Eighty calls show that the delay stays at exactly Max and does not wrap to a small or negative
  // wait.
  backoff::Backoff b;
  b.random = [] { return 0.999999999; };
  std::chrono::nanoseconds last{};
  for (int i = 0; i < 80; ++i) last = b.Duration();
  EXPECT_EQ(last, b.Max);
}

// The scheme picks the port when the base has none (80 or 443), and a given port such as 8443 is
// kept. A trailing slash is not doubled, and a base path such as /cam stays in front of the media
// path.
TEST(MediaURL, Table) {
  struct Case {
    // An empty error means the call must succeed. "?" means that it must fail but the text is not
    // compared.
    std::string base, want, error;
  } cases[] = {
      {"http://192.0.2.10", "http://192.0.2.10:80/tarn-media/media.amp?video=0&audio=0&event=on",
       ""},
      {"https://192.0.2.10/",
       "https://192.0.2.10:443/tarn-media/media.amp?video=0&audio=0&event=on", ""},
      {"https://192.0.2.10:8443/",
       "https://192.0.2.10:8443/tarn-media/media.amp?video=0&audio=0&event=on", ""},
      {"http://192.0.2.10:8080/cam",
       "http://192.0.2.10:8080/cam/tarn-media/media.amp?video=0&audio=0&event=on", ""},
      {"/only/a/path", "", "address must have protocol e.g http:// or https://"},
      {"192.0.2.10", "", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto u = MediaAmpURL(c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(u) << u.error().Message();
      EXPECT_EQ(*u, c.want);
    } else {
      ASSERT_FALSE(u);
      if (c.error != "?") {
        EXPECT_EQ(u.error().Message(), c.error);
      }
    }
  }
}

// An empty want stands for an error. It covers a line without a value and also "Session: x" and
// "Session: ;", whose only character is the one that is cut off, so that no session remains.
TEST(SessionLine, Table) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"Session: 12345678;", "12345678"},
      {"Session: 12345678; timeout=60", "12345678"},
      {"Session: 12345678;timeout=60", "12345678"},
      {"Session: 12345678", "1234567"},  // the last character goes, whatever it is
      {"Session:", ""},
      {"Session: ", ""},
      {"Session: ;", ""},
      {"Session: x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto s = SessionOfLine(c.line);
    if (c.want.empty()) {
      EXPECT_FALSE(s);
    } else {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(*s, c.want);
    }
  }
}

// Gives its chunks one per read (cut to the read's length); then the end of input.
class ChunkReader final : public ByteReader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  errors::Result<size_t> Read(char* buf, size_t len) override {
    // Zero bytes mean the end of input. An empty chunk would give the same answer, so the cases
    // hold only non-empty ones.
    if (chunks_.empty()) return 0;
    // Keeps the buffer size of the first read, with 0 for "no read yet"; the table compares it
    // with kFrameReadBytes.
    if (first_len == 0) first_len = len;
    auto& c = chunks_.front();
    const size_t n = std::min(len, c.size());
    std::memcpy(buf, c.data(), n);
    // What did not fit the caller's buffer stays at the front for the next read, so a chunk is
    // never joined with the one after it and a case controls exactly where the reads break.
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  size_t first_len = 0;

 private:
  std::deque<std::string> chunks_;
};

// An interleaved frame: "$", the channel, a big-endian 16-bit length, then 12 header bytes and the
// payload. The length counts the header too: "<a/>" gives 12 + 4 = 16 and a frame of 20 bytes, and
// 3000 bytes of payload give 3012, sent as 0x0b 0xc4.
std::string Frame(int channel, const std::string& payload, char rtp = 'R') {
  std::string body = std::string(12, rtp) + payload;
  std::string f = "$";
  f += static_cast<char>(channel);
  f += static_cast<char>((body.size() >> 8) & 0xff);
  f += static_cast<char>(body.size() & 0xff);
  return f + body;
}

// Takes the body length directly, so a case can have a body with no room for a payload after the
// 12 header bytes. The filler has no "$", so the scan cannot take it for the start of a frame.
std::string RawFrame(int channel, size_t len) {
  std::string f = "$";
  f += static_cast<char>(channel);
  f += static_cast<char>((len >> 8) & 0xff);
  f += static_cast<char>(len & 0xff);
  return f + std::string(len, 'z');
}

// The cuts are chosen around the 20-byte frame of "<a/>". After its first 18 bytes only 2 are
// missing, and the next read also holds the following frame; a reader that took more than those 2
// would lose "<bb/>". The big frame has 3016 bytes, so after 1400 another 1616 are due; getting
// 100 of them and getting none end with different errors.
TEST(FrameReader, Table) {
  const std::string a = Frame(0, "<a/>"), b = Frame(0, "<bb/>"),
                    big = Frame(0, std::string(3000, 'x'));
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    // The reader returns only with an error, so a case in which all frames were read still expects
    // one: the end of the input.
    std::string error = "EOF";
  } cases[] = {
      {"one frame", {a}, {"<a/>"}},
      {"channel 1 between two channel-0 frames skipped",
       {a + Frame(1, "<skip/>") + b},
       {"<a/>", "<bb/>"}},
      {"several frames in one read", {a + b + a}, {"<a/>", "<bb/>", "<a/>"}},
      {"noise before a frame", {"RTSP/1.0 200 OK\r\n\r\n" + a}, {"<a/>"}},
      {"$ within the last 16 bytes: carried to the next read",
       {a.substr(0, 10), a.substr(10)},
       {"<a/>"}},
      {"$ as the last byte", {std::string(20, 'n') + "$", a.substr(1)}, {"<a/>"}},
      {"length beyond the read: exact read of the rest",
       {big.substr(0, 1400), big.substr(1400)},
       {std::string(3000, 'x')}},
      {"beyond the read, a frame after it in the next read",
       {a.substr(0, 18), a.substr(18) + b},
       {"<a/>", "<bb/>"}},
      {"L <= 12 gives nothing and scanning goes on",
       {RawFrame(0, 12) + RawFrame(0, 0) + a},
       {"<a/>"}},
      {"the input ends inside the rest of a frame",
       {big.substr(0, 1400), big.substr(1400, 100)},
       {},
       "failed to read the rest of xml message"},
      {"the input ends right where the rest begins", {big.substr(0, 1400)}, {}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader r(c.chunks);
    std::vector<std::string> got;
    // The payload is copied into a string because a view does not own its bytes.
    auto st = readPayload({}, r, [&](std::string_view p) { got.emplace_back(p); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.first_len, kFrameReadBytes);
  }
}

// The reader has a complete frame ready, so a count of 0 shows that the stop is looked at before a
// payload is handed over.
TEST(FrameReader, StopsOnStop) {
  std::stop_source stop;
  stop.request_stop();
  ChunkReader r({Frame(0, "<a/>")});
  int n = 0;
  auto st = readPayload(stop.get_token(), r, [&](std::string_view) { ++n; });
  ASSERT_FALSE(st);
  EXPECT_EQ(n, 0);
}

// Builds a notification with namespace declarations at two levels: rootNs on the MetadataStream,
// noteNs on the NotificationMessage inside it. The prefix "tt" is declared on the root in each
// document. An empty key leaves out the Key element, while empty data leaves an empty Data
// element. Nothing is escaped, so the arguments must be valid XML pieces.
std::string Doc(const std::string& rootNs, const std::string& noteNs, const std::string& topic,
                const std::string& data = R"(<tt:SimpleItem Name="LogicalState" Value="active"/>)",
                const std::string& key = "") {
  return R"(<?xml version="1.0"?><tt:MetadataStream xmlns:tt="http://www.onvif.org/ver10/schema" )" +
         rootNs +
         R"(><tt:Event><wsnt:NotificationMessage xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2" )" +
         noteNs + "><wsnt:Topic>" + topic +
         R"(</wsnt:Topic><wsnt:Message><tt:Message UtcTime="2026-12-27T10:00:00.000000Z" PropertyOperation="Changed">)"
         R"(<tt:Source><tt:SimpleItem Name="RelayToken" Value="0"/><tt:SimpleItem Name="B" Value="1"/></tt:Source>)" +
         (key.empty() ? "" : "<tt:Key>" + key + "</tt:Key>") + "<tt:Data>" + data +
         "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage></tt:Event></"
         "tt:MetadataStream>";
}

// Compares the dumped text and not a JSON object, so the order of the members counts as well. The
// topic's prefix is replaced by its URI in brackets, and the document has no Key element, so no
// member for it appears.
TEST(MetadataXML, EventJSONInMemberOrder) {
  auto e = ParseMetadataEvent(
      Doc(R"(xmlns:tns1="http://www.onvif.org/ver10/topics")", "", "tns1:Device/Trigger/Relay"),
      "192.0.2.10:80");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(ToJSON(*e).dump(),
            R"({"localAddress":"192.0.2.10:80","propertyOperation":"Changed",)"
            R"("utcTimeStamp":"2026-12-27T10:00:00.000000Z",)"
            R"("topic":"[http://www.onvif.org/ver10/topics]:Device/Trigger/Relay",)"
            R"("source":[{"name":"RelayToken","value":"0"},{"name":"B","value":"1"}],)"
            R"("data":[{"name":"LogicalState","value":"active"}]})");
}

// An empty error means that the document must parse and give the topic. In the other cases the
// whole event is refused: a missing topic or an empty Data element yields an error and not an
// event with gaps.
TEST(MetadataXML, NamespacesAndDrops) {
  struct Case {
    std::string name, xml, topic, error;
  } cases[] = {
      {"prefixes on MetadataStream and on NotificationMessage",
       Doc(R"(xmlns:tns1="urn:a")", R"(xmlns:tnsx="urn:b")", "tns1:Device/tnsx:Kestrix"),
       "[urn:a]:Device/[urn:b]:Kestrix", ""},
      // "tt" is also inside "http": only whole prefixes are replaced.
      {"a prefix that is part of an URI or a name stays",
       Doc("", R"(xmlns:tns1="http://www.onvif.org/ver10/topics" xmlns:d="urn:d")",
           "tns1:VideoSource/tt:Motion/d:Door"),
       "[http://www.onvif.org/ver10/topics]:VideoSource/[http://www.onvif.org/ver10/schema]:Motion/"
       "[urn:d]:Door",
       ""},
      {"an inner declaration wins", Doc(R"(xmlns:p="urn:outer")", R"(xmlns:p="urn:inner")", "p:X"),
       "[urn:inner]:X", ""},
      {"not XML", "$$$ not xml", "", "failed to unmarshal xml"},
      {"another root", "<Other><Event/></Other>", "", "failed to unmarshal xml"},
      {"no topic", Doc("", "", ""), "", "could not parse topic value from metadata xml"},
      {"no data", Doc(R"(xmlns:tns1="urn:a")", "", "tns1:X", ""), "",
       "could not convert XML event data to JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ParseMetadataEvent(c.xml, "h");
    if (c.error.empty()) {
      ASSERT_TRUE(e) << e.error().Message();
      EXPECT_EQ(e->Topic, c.topic);
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Message(), c.error);
    }
  }
}

// Answers with the same address and credentials whatever it is asked for, so a wrong password is
// all a test needs for a refused GET.
class Info final : public DeviceInfoGetter {
 public:
  Info(std::string base, std::string user, std::string pass)
      : base_(std::move(base)), user_(std::move(user)), pass_(std::move(pass)) {}
  std::string GetBasePath(const std::string&) const override { return base_; }
  std::string GetUsername(const std::string&) const override { return user_; }
  std::string GetPassword(const std::string&) const override { return pass_; }

 private:
  std::string base_, user_, pass_;
};

// Keeps lines with their level in front, so a test can look for a level as well as for a text.
// Debug lines are dropped.
class Logger final : public CustomLogger {
 public:
  void Debug(const std::string&) override {}
  void Info(const std::string& m) override { Add("INFO " + m); }
  void Warn(const std::string& m) override { Add("WARN " + m); }
  void Error(const std::string& m) override { Add("ERROR " + m); }
  void Add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
  }
  // A substring search: "WARN" finds a warning of any text, and "i/o timeout" finds a line
  // whatever comes before it.
  bool Has(const std::string& s) {
    std::lock_guard l(mu);
    for (auto& x : lines)
      if (x.find(s) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class Sink final : public EventSink {
 public:
  errors::Status sendMetadataEvent(std::stop_token, const std::string& key, const EventJSON& e,
                                   const std::string& full) override {
    std::lock_guard l(mu);
    // Only the value of the last Data item is kept, or an empty string when there is none. A test
    // that tells events apart by it must put its own item last.
    sent.push_back({key, e.Topic, full, e.Data.empty() ? "" : e.Data.back().Value});
    cv.notify_all();
    return {};
  }
  // The predicate is tested before any waiting, so a timeout of 0 s makes this a plain check that
  // can be used inside a polling loop.
  bool WaitFor(size_t n, std::chrono::milliseconds t) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return sent.size() >= n; });
  }
  struct Sent {
    std::string key, topic, full, last_data;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
};

// A daily event from 00:00:00 to 23:59:59 UTC that started in 2020, so the schedule does not tie a
// test to the hour at which it runs.
const char kAlways[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:a\r\n"
    "DTSTART:20200101T000000Z\r\nDTEND:20200101T235959Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// The parts that a stream needs, held by shared pointers so that a stream and its test use the
// same ones.
struct Rig {
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<StreamRunner> runner =
      std::make_shared<StreamRunner>(RunnerOptions{.live_streams = 4});
  // Dev hands over the handler that is set when it is called, so a test with its own limits must
  // replace this before it calls Dev. The runner likewise has to be replaced before Stream::Start.
  std::shared_ptr<httpnet::DigestHandler> handler = std::make_shared<httpnet::DigestHandler>();

  // Gives the device one enabled schedule, set before the stream starts. The tests pass "relay" as
  // its topic and expect events of Device/Trigger/Relay to come through.
  streamDevice Dev(const std::string& base, const std::string& pass, const std::string& topic) {
    streamDevice d{
        Device(std::make_shared<Info>(base, "root", pass), "ACCC8E012345", "ACCC8E012345"),
        std::make_shared<HandlerDigester>(handler),
        std::make_shared<Filter>(logger, std::make_shared<topics::NiceNames>(), sink), logger};
    DeviceSchedule s;
    s.Topic = topic;
    s.Periods = kAlways;
    s.Status = "enabled";
    d.device.updateSchedules(DeviceSchedules{{s}});
    return d;
  }
};

// The parameter chooses HTTPS (true) or HTTP (false) for the simulated device.
class StreamEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(StreamEndToEnd, EventsReachTheFilterThroughBothDigests) {
  // The device also sends frames on another channel and splits its frames, so five events in the
  // sink show that the foreign frames were skipped and the parts put together on a live tunnel.
  auto dev = simdevice::MediaTunnel::Start({.https = GetParam(),
                                            .events_per_second = 200,
                                            .max_events = 5,
                                            .other_channel_frames = true,
                                            .split_frames = true});
  ASSERT_TRUE(dev) << dev.error().Message();
  Rig rig;
  std::stop_source ctx;
  auto s = Stream::Start(rig.runner, rig.Dev((*dev)->BaseURL(), "pass", "relay"), ctx.get_token(),
                         [] { return 0.0; });
  ASSERT_TRUE(rig.sink->WaitFor(5, 15s)) << ::testing::PrintToString(rig.logger->lines);
  {
    std::lock_guard l(rig.sink->mu);
    for (const auto& e : rig.sink->sent) {
      EXPECT_EQ(e.key, "ACCC8E012345");
      EXPECT_EQ(e.topic, fmt::format("[{}]:Device/Trigger/Relay", topics::kOnvifTopicNamespace));
    }
  }
  auto cmds = (*dev)->Commands();
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(cmds.back().method, "PLAY");
  EXPECT_EQ(cmds.back().status, 200);
  EXPECT_EQ(s->backoffForTest().Attempt(), 0u) << "the session resets the back-off";
  ctx.request_stop();
  ASSERT_TRUE(s->Wait(10s));
  // Checked after the stop: ending the context is a normal end and must not leave a warning in the
  // log.
  EXPECT_FALSE(rig.logger->Has("WARN")) << ::testing::PrintToString(rig.logger->lines);
  EXPECT_EQ(rig.runner->Live(), 0u);
  rig.runner->Stop();
  // Counted after the runner has stopped, when its loop no longer holds a session. The order
  // matters, as an earlier count could still see a tunnel being closed.
  EXPECT_EQ(httpnet::SessionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, StreamEndToEnd, ::testing::Bool());

TEST(Stream, RefusedGetWaitsBackoffAndStopEndsTheWaitAtOnce) {
  auto dev = simdevice::MediaTunnel::Start({});
  ASSERT_TRUE(dev) << dev.error().Message();
  Rig rig;
  std::stop_source ctx;
  // r = 0: the first wait is 2 s.
  auto s = Stream::Start(rig.runner, rig.Dev((*dev)->BaseURL(), "wrong", "relay"), ctx.get_token(),
                         [] { return 0.0; });
  // One attempt counted and no slot in use means that the attempt is over and the stream sits in
  // its back-off wait, without holding a slot.
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return s->Attempts() == 1 && rig.runner->Live() == 0; }, 10s));
  ASSERT_TRUE(
      rig.logger->Has("INFO Invalid status code: 401 when starting GET RTSP metadata stream"))
      << ::testing::PrintToString(rig.logger->lines);
  EXPECT_FALSE(s->Done());
  const auto t0 = std::chrono::steady_clock::now();
  ctx.request_stop();
  ASSERT_TRUE(s->Wait(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "the 2 s wait was not cut short";
  // The stop must end the wait without the attempt that the wait was leading to.
  EXPECT_EQ(s->Attempts(), 1u);
}

TEST(Stream, SilentDeviceEndsAttemptWithinTheTunnelLimit) {
  auto dev = simdevice::MediaTunnel::Start({.answer_commands = false});
  ASSERT_TRUE(dev) << dev.error().Message();
  Rig rig;
  httpnet::Limits limits;
  // The device takes the commands but does not answer them, so this limit is what ends the
  // attempt; 300 ms keeps the test short.
  limits.rtsp_timeout = 300ms;
  rig.handler = std::make_shared<httpnet::DigestHandler>(limits);
  std::stop_source ctx;
  auto s = Stream::Start(rig.runner, rig.Dev((*dev)->BaseURL(), "pass", "relay"), ctx.get_token(),
                         [] { return 0.0; });
  // The context is still alive here, so the attempt ended by itself. The next one is 2 s away,
  // which leaves time to see the state between the two.
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return s->Attempts() == 1 && rig.runner->Live() == 0; }, 10s));
  EXPECT_EQ(rig.runner->Live(), 0u) << "the attempt of a silent device ended";
  ctx.request_stop();
  ASSERT_TRUE(s->Wait(10s));
}

// Threads of this process.
size_t TaskCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    // The directory has one entry per thread, besides "." and "..", which the check of the first
    // character leaves out.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Simulated devices in a child process, so that their threads do not count as ours; ended
// with the test.
class DeviceChild {
 public:
  // The lambda starts the tunnels and publishes their addresses, and devs keeps them alive until
  // it returns. If a tunnel does not start, the loop ends and fewer addresses are published, so
  // the test checks their number before it uses them.
  DeviceChild(int tunnels, double events_per_second)
      : child_([&](const testsupport::PeerChild::Publish& publish) {
          nlohmann::json urls = nlohmann::json::array();
          std::vector<std::unique_ptr<simdevice::MediaTunnel>> devs;
          for (int i = 0; i < tunnels; ++i) {
            auto d = simdevice::MediaTunnel::Start({.events_per_second = events_per_second});
            if (!d) break;
            urls.push_back((*d)->BaseURL());
            devs.push_back(std::move(*d));
          }
          publish(urls, nullptr);
        }) {
    if (child_.ok())
      for (const auto& u : child_.peer()) urls_.push_back(u.get<std::string>());
  }
  const std::vector<std::string>& urls() const { return urls_; }

 private:
  testsupport::PeerChild child_;
  std::vector<std::string> urls_;
};

class CountingSink final : public EventSink {
 public:
  errors::Status sendMetadataEvent(std::stop_token, const std::string& key, const EventJSON&,
                                   const std::string&) override {
    std::lock_guard l(mu);
    ++per_key[key];
    return {};
  }
  // Counts the keys that have had at least n events; each comparison adds 0 or 1. It shows that
  // all streams get events, which a total could hide when a few busy streams make up the sum.
  size_t KeysWith(size_t n) {
    std::lock_guard l(mu);
    size_t k = 0;
    for (auto& [key, c] : per_key) k += c >= n;
    return k;
  }
  std::mutex mu;
  std::map<std::string, size_t> per_key;
};

TEST(StreamLoop, TwoHundredStreamsAtOnceKeepThreadsFlat) {
  DeviceChild devices(4, 5);
  ASSERT_EQ(devices.urls().size(), 4u);
  auto logger = std::make_shared<Logger>();
  auto sink = std::make_shared<CountingSink>();
  auto filter = std::make_shared<Filter>(logger, std::make_shared<topics::NiceNames>(), sink);
  auto runner = std::make_shared<StreamRunner>(RunnerOptions{});
  auto digester = std::make_shared<HandlerDigester>(std::make_shared<httpnet::DigestHandler>());
  // Taken after the runner and the digester exist, so their threads belong to the base value and
  // any further thread comes from the streams.
  const size_t before = TaskCount();

  constexpr int kStreams = 200;
  std::stop_source ctx;
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    // Each stream has its own id, since the sink counts by key. The 200 streams share four
    // devices, 50 on each: stream 7 is DEV0007 and uses address 7 % 4 = 3.
    const std::string id = fmt::format("DEV{:04}", i);
    streamDevice d{Device(std::make_shared<Info>(devices.urls()[i % 4], "root", "pass"), id, id),
                   digester, filter, logger};
    DeviceSchedule sch;
    sch.Topic = "relay";
    sch.Periods = kAlways;
    sch.Status = "enabled";
    d.device.updateSchedules(DeviceSchedules{{sch}});
    streams.push_back(Stream::Start(runner, std::move(d), ctx.get_token(), [] { return 0.0; }));
  }
  // Two events per stream, so each has gone on reading after its first one. Only then are the live
  // slots and the threads counted, with all 200 attempts under way at once.
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return sink->KeysWith(2) == static_cast<size_t>(kStreams); }, 60s))
      << sink->KeysWith(1) << " streams have had events; " << runner->Live() << " live";
  EXPECT_EQ(runner->Live(), static_cast<size_t>(kStreams));
  EXPECT_EQ(TaskCount(), before) << "every stream runs on the tunnel loop's threads";
  EXPECT_FALSE(logger->Has("WARN")) << ::testing::PrintToString(logger->lines);

  ctx.request_stop();
  for (auto& s : streams) ASSERT_TRUE(s->Wait(10s));
  EXPECT_EQ(runner->Live(), 0u);
  // Polled because a tunnel may leave the loop a little after its stream reports that it is done.
  EXPECT_TRUE(testing_support::Eventually([&] { return runner->loop().Tunnels() == 0; }, 10s));
  EXPECT_EQ(TaskCount(), before);
}

// A listener that accepts and never answers.
class SilentListener {
 public:
  // Binds to port 0 on the loopback address, so the system picks a free port, and getsockname then
  // reads it back for BaseURL. Tests that run side by side do not collide.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    for (int c : accepted_) close(c);
    close(fd_);
  }
  std::string BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Needs at least one successful Accept before it.
  int Last() const { return accepted_.back(); }
  // Reads a request head (up to its blank line) from an accepted connection.
  void ReadHead(int fd) {
    // Reads one byte at a time, so nothing behind the blank line is taken from the socket. It also
    // ends when the connection closes or fails, with the head incomplete.
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) got += c;
  }
  // Waits with poll first, since accept4 on this blocking socket has no time limit. False means a
  // timeout or an error; an accepted connection stays open until the listener is destroyed.
  bool Accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    accepted_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// The device is set up so that the stream stays in the wanted phase: commands without answers hold
// it before the session, a wrong password sends it into the back-off, and steady events keep it
// reading. The stop therefore meets the phase named in the case.
TEST(StreamLoop, StopEndsTheStreamPromptlyInEveryPhase) {
  struct Case {
    const char* phase;
    simdevice::MediaOptions device;
    std::string password = "pass";
    // The phase has been reached.
    std::function<bool(const simdevice::MediaTunnel&, Rig&, Stream&)> reached;
  };
  std::vector<Case> cases = {
      {"waiting for the session",
       {.answer_commands = false},
       "pass",
       [](const auto& d, Rig&, Stream&) { return d.Commands().size() >= 1; }},
      {"reading events",
       {.events_per_second = 50},
       "pass",
       [](const auto&, Rig& r, Stream&) { return r.sink->WaitFor(1, 0s); }},
      {"back-off wait",
       {},
       "wrong",
       [](const auto&, Rig& r, Stream& s) { return s.Attempts() == 1 && r.runner->Live() == 0; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.phase);
    auto dev = simdevice::MediaTunnel::Start(c.device);
    ASSERT_TRUE(dev) << dev.error().Message();
    Rig rig;
    std::stop_source ctx;
    auto s = Stream::Start(rig.runner, rig.Dev((*dev)->BaseURL(), c.password, "relay"),
                           ctx.get_token(), [] { return 0.0; });
    ASSERT_TRUE(testing_support::Eventually([&] { return c.reached(**dev, rig, *s); }, 15s));
    ctx.request_stop();
    ASSERT_TRUE(s->Wait(5s));
    EXPECT_EQ(rig.runner->Live(), 0u);
    // The stream's end is not enough: the tunnels must leave the loop and the device must see its
    // side closed. Both are polled, because closing may finish after Wait has returned.
    EXPECT_TRUE(testing_support::Eventually([&] { return rig.runner->loop().Tunnels() == 0; }, 5s));
    EXPECT_TRUE(testing_support::Eventually([&] { return (*dev)->OpenTunnels() == 0; }, 5s))
        << "the device's side was closed";
    EXPECT_FALSE(rig.logger->Has("WARN")) << ::testing::PrintToString(rig.logger->lines);
  }
}

TEST(StreamLoop, StopWhileConnectedToASilentPeerAndRunnerStopEndsEverything) {
  SilentListener peer;
  Rig rig;
  std::stop_source ctx;
  auto s = Stream::Start(rig.runner, rig.Dev(peer.BaseURL(), "pass", "relay"), ctx.get_token(),
                         [] { return 0.0; });
  ASSERT_TRUE(peer.Accept(10s));
  ctx.request_stop();
  ASSERT_TRUE(s->Wait(5s));
  EXPECT_EQ(rig.runner->Live(), 0u);

  // The runner's stop ends a stream whose context is still alive, in a back-off wait or not.
  std::stop_source ctx2;
  auto s2 = Stream::Start(rig.runner, rig.Dev(peer.BaseURL(), "pass", "relay"), ctx2.get_token(),
                          [] { return 0.0; });
  // The connection shows that the second stream is inside an attempt when the runner stops. Its
  // own context is never stopped, so only the runner can have ended it.
  ASSERT_TRUE(peer.Accept(10s));
  rig.runner->Stop();
  ASSERT_TRUE(s2->Wait(5s));
  EXPECT_EQ(rig.runner->Live(), 0u);
  // A stream started on a stopped runner ends at once.
  auto s3 = Stream::Start(rig.runner, rig.Dev(peer.BaseURL(), "pass", "relay"), ctx2.get_token(),
                          [] { return 0.0; });
  EXPECT_TRUE(s3->Wait(5s));
  EXPECT_EQ(s3->Attempts(), 0u);
}

TEST(StreamLoop, GetHeadPastItsDeadlineEndsTheAttempt) {
  SilentListener peer;
  Rig rig;
  httpnet::Limits limits;
  // The peer accepts the connection but sends no response head, so this limit ends the attempt. A
  // time-out is logged as a warning, unlike a refusal with status 401, which is logged as
  // information.
  limits.head_timeout = 200ms;
  rig.handler = std::make_shared<httpnet::DigestHandler>(limits);
  std::stop_source ctx;
  auto s = Stream::Start(rig.runner, rig.Dev(peer.BaseURL(), "pass", "relay"), ctx.get_token(),
                         [] { return 0.0; });
  ASSERT_TRUE(peer.Accept(10s));
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return rig.logger->Has("WARN Error when starting GET RTSP metadata stream"); }, 10s));
  EXPECT_TRUE(rig.logger->Has("i/o timeout")) << ::testing::PrintToString(rig.logger->lines);
  // Polled, since the slot may be given back after the warning is logged.
  EXPECT_TRUE(testing_support::Eventually([&] { return rig.runner->Live() == 0; }, 5s));
  ctx.request_stop();
  ASSERT_TRUE(s->Wait(5s));
}

// A device that sends its session answer and the first event frames in one write, so that
// the frame reader starts on what the session reader read past its line; the second frame
// crosses into a later write.
TEST(StreamLoop, FramesInTheSessionAnswersReadAreHandled) {
  SilentListener peer;
  Rig rig;
  std::stop_source ctx;
  // Builds a channel-0 frame whose 12 header bytes are all 0x80. The second of them holds the RTP
  // marker in its top bit, so each frame counts as a complete notification.
  auto frame = [](const std::string& xml) {
    std::string f = "$";
    f += '\0';
    const size_t len = 12 + xml.size();
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xff);
    f += std::string(12, '\x80');
    return f + xml;
  };
  const std::string xml = simdevice::EventNotificationXML(
      topics::kOnvifTopicNamespace, "Device/Trigger/Relay", "2026-12-27T10:00:00Z",
      {{"RelayToken", "0"}}, {{"LogicalState", "active"}});
  auto s = Stream::Start(rig.runner, rig.Dev(peer.BaseURL(), "pass", "relay"), ctx.get_token(),
                         [] { return 0.0; });
  // GET first (the POST side starts after its 200).
  ASSERT_TRUE(peer.Accept(10s));
  // Kept now, because Last() gives the POST connection once that has been accepted, while the
  // device's answers must go out on the GET side.
  const int get = peer.Last();
  peer.ReadHead(get);
  const std::string two = frame(xml) + frame(xml);
  // Holds the HTTP head, the refused and the accepted RTSP answer, the whole first frame and the
  // second one without its last 40 bytes. The answers are sent before the POST side has even
  // connected.
  const std::string first =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunneled\r\n\r\n"
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 194\r\n"
      "WWW-Authenticate: Digest realm=\"TARN_ACCC8E012345\", nonce=\"abc\", stale=FALSE\r\n\r\n"
      "RTSP/1.0 200 OK\r\nCSeq: 195\r\nSession: 12345678;timeout=60\r\n\r\n" +
      two.substr(0, two.size() - 40);
  ASSERT_EQ(send(get, first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(peer.Accept(10s)) << "the POST side";
  // One event arrives while the second frame is still 40 bytes short, so the first must come from
  // bytes that were read together with the session answer.
  ASSERT_TRUE(testing_support::Eventually([&] { return rig.sink->WaitFor(1, 0s); }, 10s))
      << ::testing::PrintToString(rig.logger->lines);
  const std::string rest = two.substr(two.size() - 40);
  ASSERT_EQ(send(get, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  // The second event proves that the start of its frame was kept until the rest came in a later
  // read.
  ASSERT_TRUE(rig.sink->WaitFor(2, 10s)) << ::testing::PrintToString(rig.logger->lines);
  EXPECT_EQ(s->backoffForTest().Attempt(), 0u) << "the session was read";
  ctx.request_stop();
  ASSERT_TRUE(s->Wait(5s));
  EXPECT_FALSE(rig.logger->Has("WARN")) << ::testing::PrintToString(rig.logger->lines);
}

// A notification that the device splits over RTP packets (the marker bit on the last one)
// is joined; one longer than the bound is dropped and the stream goes on with the next.
TEST(StreamLoop, NotificationSplitOverPacketsIsJoined) {
  SilentListener peer;
  // LogicalState comes after Pad because the sink keeps the value of the last item, which is how
  // the events are told apart.
  const auto xml = [](const std::string& state, size_t pad) {
    return simdevice::EventNotificationXML(
        topics::kOnvifTopicNamespace, "Device/Trigger/Relay", "2026-12-27T10:00:00Z",
        {{"RelayToken", "0"}}, {{"Pad", std::string(pad, 'p')}, {"LogicalState", state}});
  };
  const std::string whole = xml("active", 0);
  Rig rig;
  // The bound follows from the document itself: an unpadded notification fits with 200 bytes to
  // spare, while one padded with twice its length does not.
  rig.runner = std::make_shared<StreamRunner>(
      RunnerOptions{.live_streams = 4, .max_event_bytes = whole.size() + 200});
  // Packets of at most `piece` bytes of the document, the marker bit on the last.
  auto packets = [](const std::string& doc, size_t piece) {
    std::string out;
    for (size_t at = 0; at < doc.size(); at += piece) {
      const std::string part = doc.substr(at, piece);
      // Also true when the length is a multiple of the piece: 400 bytes in pieces of 200 end with
      // the packet at 200, as 200 + 200 >= 400, and no empty packet follows.
      const bool last = at + piece >= doc.size();
      const size_t len = 12 + part.size();
      out += "$";
      out += '\0';
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(len & 0xff);
      out += '\x80';
      out += last ? '\xe0' : '\x60';  // marker bit, payload type 96
      out += std::string(10, '\0');
      out += part;
    }
    return out;
  };
  std::stop_source ctx;
  auto s = Stream::Start(rig.runner, rig.Dev(peer.BaseURL(), "pass", "relay"), ctx.get_token(),
                         [] { return 0.0; });
  ASSERT_TRUE(peer.Accept(10s));
  const int get = peer.Last();
  peer.ReadHead(get);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunneled\r\n\r\n"
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 194\r\n"
      "WWW-Authenticate: Digest realm=\"TARN_ACCC8E012345\", nonce=\"abc\", stale=FALSE\r\n\r\n"
      "RTSP/1.0 200 OK\r\nCSeq: 195\r\nSession: 12345678;timeout=60\r\n\r\n";
  // The notification that is too long stands between two good ones, so "single" arrives only if
  // the stream skipped all packets of the long one and found the next start. Pieces of 32768 bytes
  // leave the last document in one packet.
  const std::string data = packets(xml("split", 0), 200) +
                           packets(xml("too long", 2 * whole.size()), 300) +
                           packets(xml("single", 0), 1 << 15);
  const std::string all = head + data;
  ASSERT_EQ(send(get, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  ASSERT_TRUE(peer.Accept(10s)) << "the POST side";
  ASSERT_TRUE(rig.sink->WaitFor(2, 10s)) << ::testing::PrintToString(rig.logger->lines);
  {
    std::lock_guard l(rig.sink->mu);
    // Exactly two, in the order sent. As "single" was sent last, the long notification would
    // already be in the list if it had been let through.
    ASSERT_EQ(rig.sink->sent.size(), 2u);
    EXPECT_EQ(rig.sink->sent[0].last_data, "split");
    EXPECT_EQ(rig.sink->sent[1].last_data, "single");
  }
  ctx.request_stop();
  ASSERT_TRUE(s->Wait(5s));
  EXPECT_FALSE(rig.logger->Has("WARN")) << ::testing::PrintToString(rig.logger->lines);
}

// The bound is 20 bytes and the document has 11. A first part of 3 + 30 = 33 bytes is over it, so
// it is dropped and the parts up to the marker are skipped, which counts as one drop. A whole
// document that arrives during an unfinished join is delivered, and the join given up for it is
// counted.
TEST(NotificationJoiner, Table) {
  const std::string doc = "<a><b/></a>";
  struct Packet {
    std::string payload;
    bool marker;
  };
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<std::string> want;
    uint64_t dropped;
  } cases[] = {
      {"one packet with the marker", {{doc, true}}, {doc}, 0},
      {"a whole document without the marker", {{doc, false}, {doc, false}}, {doc, doc}, 0},
      {"split in three", {{"<a>", false}, {"<b", false}, {"/></a>", true}}, {doc}, 0},
      {"split, the last part closing the document without the marker",
       {{"<a>", false}, {"<b/></a>", false}},
       {doc},
       0},
      {"over the bound: dropped, its rest skipped, the next passes",
       {{"<a>" + std::string(30, ' '), false}, {"<b>", false}, {"</b></a>", true}, {doc, true}},
       {doc},
       1},
      {"an unfinished join ended by a whole document", {{"<a>", false}, {doc, false}}, {doc}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationJoiner j(20);
    std::vector<std::string> got;
    for (const auto& p : c.packets) {
      // Add gives a value only when a document is complete, by the marker or by its closing tag;
      // after other packets there is nothing to collect.
      if (auto d = j.Add(p.payload, p.marker)) got.emplace_back(*d);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(j.Dropped(), c.dropped);
  }
}

}  // namespace
}  // namespace metadataevents::metadata
