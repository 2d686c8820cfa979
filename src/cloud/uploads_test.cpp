/*
 * Exercises the log, panic and profiling publishers, with a simulated cloud server wherever a
 * request has to arrive, and checks bodies, file names, batch sizes and the error for each
 * refusal. The log sender works in the background once started, so its tests poll with Eventually
 * before they read the simulator's records; the panic and profiling calls return their outcome and
 * are checked directly. FailNext must be set before the request that it is meant to hit.
 */
#include "cloud/uploads.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "cloud/logpublisher.h"
#include "profiling/cpu.h"
#include "profiling/decode_test.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/simcloud/uploads.h"
#include "testing/steppedsleep/steppedsleep.h"

namespace {

using testing_support::Eventually;

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Names no proxy for any URL, so that requests go straight to the simulator.
httpproxy::ProxyFunction Direct() {
  return [](std::string_view) { return errors::Result<std::optional<std::string>>(std::nullopt); };
}

// The 10 s timeout bounds a request that hangs, so that it shows as an error and not as a stuck
// test. The organisation and site ids given here come back in the read-me check of the archive
// test.
std::shared_ptr<const cloud::Publisher> MakePublisher(const std::string& track = "stable",
                                                      const std::string& experimental = "") {
  auto key = *certs::GenerateKey(certs::KeyType::kRSA2048);
  http::client::Options o;
  o.timeout = 10s;
  return std::make_shared<const cloud::Publisher>(cloud::PublisherConfig{
      .trackName = track,
      .experimentalTrack = experimental,
      .cloudEnv = "prod",
      .signer = std::make_shared<digitalsignature::Handler>(
          "org-1_site-1", *digitalsignature::PrivateKey::FromPEM(key)),
      .orgID = "org-1",
      .siteID = "site-1",
      .mode = "revozoro",
      .version = "3.1.0",
      .proxyFunc = Direct(),
      .tlsHTTPClient = std::make_shared<httpproxy::ProxiedClient>(o, Direct())});
}

class FakeConnection : public cloud::connection {
 public:
  // Publishes at once, so that an observer finds a state from the start.
  explicit FakeConnection(bool up) { Set(up); }
  bool Connected() const override {
    ++reads_;
    auto s = p_.Observe();
    // A property without a value yet counts as disconnected.
    return s.Value() && *s.Value();
  }
  // How often the state was read.
  int Reads() const { return reads_; }
  eventsource::Stream<bool> StatusStream() const override { return p_.Observe(); }
  void Set(bool up) { p_.Publish(up); }

 private:
  eventsource::Property<bool> p_;
  // Atomic, as the sender may read the state on another thread while the test polls Reads;
  // mutable, as Connected is const.
  mutable std::atomic<int> reads_{0};
};

// Numbers run from 0 as in Expected, so that order and completeness are checked in one comparison:
// n = 3 with prefix "a " gives "a 0", "a 1", "a 2".
void Fill(logger::MemLogger& mem, int n, const std::string& prefix = "entry ") {
  for (int i = 0; i < n; ++i) {
    mem.Log({.Time = timeutil::Time::Now(),
             .Level = logger::LogLevel::kInfo,
             .Caller = "cloud/uploads_test(1)",
             .Message = prefix + std::to_string(i)});
  }
}

// at() throws on an entry without a message, so such an entry fails the test instead of being
// passed over.
std::vector<std::string> Messages(const std::vector<nlohmann::json>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.at("message"));
  return out;
}

std::vector<std::string> Expected(int n, const std::string& prefix = "entry ") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The rig does not start the sender. A test fills the memory first and then calls lp.Start(),
// which gives the first batches a known size.
struct LogRig {
  explicit LogRig(bool up = true, std::chrono::nanoseconds retry = 30s)
      : sim(std::move(*simcloud::Uploads::Start())),
        conn(std::make_shared<FakeConnection>(up)),
        mem(std::make_shared<logger::MemLogger>()),
        lp(mem, conn, MakePublisher(), {.url = sim->BaseURL() + "/logs", .retry = retry}) {}
  // Counts the entries of each recorded request, refused requests included.
  std::vector<std::size_t> Sizes() const {
    std::vector<std::size_t> out;
    for (const auto& r : sim->LogRequests()) out.push_back(r.entries.size());
    return out;
  }
  // The order of these members matters: lp is built from the three before it, and as the last one
  // it is destroyed first, while the server it sends to still stands.
  std::unique_ptr<simcloud::Uploads> sim;
  std::shared_ptr<FakeConnection> conn;
  std::shared_ptr<logger::MemLogger> mem;
  cloud::LogPublisher lp;
};

TEST(LogPublisher, WaitingEntriesGoInBatchesOfAHundredWithTheirDigest) {
  LogRig r(true, 50ms);
  Fill(*r.mem, 250);
  r.lp.Start();
  ASSERT_TRUE(Eventually([&] { return r.sim->Logs().size() == 250; }));
  // A marker entry goes out alone at a later check: nothing else was sent in between.
  r.mem->Log({.Time = timeutil::Time::Now(),
              .Level = logger::LogLevel::kInfo,
              .Caller = "cloud/uploads_test(1)",
              .Message = "marker"});
  ASSERT_TRUE(Eventually([&] { return r.sim->Logs().size() == 251; }));
  // The 250 waiting entries split into 100 + 100 + 50; the last 1 is the marker.
  EXPECT_THAT(r.Sizes(), ElementsAreArray({100u, 100u, 50u, 1u}));
  auto want = Expected(250);
  want.push_back("marker");
  EXPECT_THAT(Messages(r.sim->Logs()), ElementsAreArray(want));
  EXPECT_TRUE(r.sim->Refusals().empty()) << ::testing::PrintToString(r.sim->Refusals());
  auto first = r.sim->Logs().front();
  // kInfo goes out as the number 1, not as a name.
  EXPECT_EQ(first.at("logLevel"), 1);
  EXPECT_EQ(first.at("caller"), "cloud/uploads_test(1)");
  EXPECT_THAT(first.at("time").get<std::string>(),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T.*(Z|[+-][0-9]{2}:[0-9]{2}))"));
}

TEST(LogPublisher, AFailedBatchIsSentAgainAfterThePause) {
  LogRig r(true, 300ms);
  Fill(*r.mem, 120);
  // Set before Start, so that it hits the very first batch.
  r.sim->FailNext("/logs", 500);
  r.lp.Start();
  ASSERT_TRUE(Eventually([&] { return r.sim->Logs().size() == 120; }));
  auto reqs = r.sim->LogRequests();
  // At least three requests: the refused 100, the same 100 again and the remaining 20.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].status, 500);
  EXPECT_EQ(reqs[1].status, 200);
  EXPECT_EQ(reqs[0].entries, reqs[1].entries);  // the same batch
  EXPECT_THAT(Messages(r.sim->Logs()), ElementsAreArray(Expected(120)));
}

TEST(LogPublisher, ATooLargeBatchIsHalvedAndOnlyAnEntryRefusedAloneIsLost) {
  LogRig r;
  testing_support::LogCapture logs(logger::LogLevel::kWarn);
  Fill(*r.mem, 40, "a ");
  // At 5000 characters this entry exceeds the limit of 4000 even alone, so no halving gets it
  // through. With 40 entries before it and 59 after it, the batch is a full 100 and has good
  // entries on both sides that must survive.
  r.mem->Log({.Time = timeutil::Time::Now(), .Message = std::string(5000, 'x')});
  Fill(*r.mem, 59, "b ");
  r.sim->SetMaxLogBytes(4000);
  r.lp.Start();
  auto want = Expected(40, "a ");
  for (auto& m : Expected(59, "b ")) want.push_back(m);
  ASSERT_TRUE(Eventually([&] { return r.sim->Logs().size() == want.size(); }));
  EXPECT_THAT(Messages(r.sim->Logs()), ElementsAreArray(want));
  // One warning for the one lost entry; the halvings on the way to it are not logged as warnings.
  EXPECT_EQ(logs.Messages(logger::LogLevel::kWarn),
            std::vector<std::string>{"could not send logs due to request too large"});
  // The refused batches were halved down to the long entry alone.
  std::vector<std::size_t> refused;
  for (const auto& req : r.sim->LogRequests()) {
    if (req.status == 413) refused.push_back(req.entries.size());
  }
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back(), 1u);
}

TEST(LogPublisher, NothingIsSentWhileDisconnected) {
  LogRig r(false);
  Fill(*r.mem, 10);
  r.lp.Start();
  // Without this wait the check for no requests would pass even if the sender had not run yet.
  ASSERT_TRUE(Eventually([&] { return r.conn->Reads() > 0; }));  // the sender has seen the state
  EXPECT_TRUE(r.sim->LogRequests().empty());
  // Entries logged while the connection was down are kept, and all ten must arrive now.
  r.conn->Set(true);
  ASSERT_TRUE(Eventually([&] { return r.sim->Logs().size() == 10; }));
}

TEST(LogPublisher, ASingleTestEntryAndTheResults) {
  LogRig r;
  // Works without Start and returns the outcome itself, so the record can be read without polling.
  ASSERT_TRUE(r.lp.PublishSingleTestLog("hello"));
  auto got = r.sim->Logs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("logLevel"), 2);
  EXPECT_EQ(got[0].at("caller"), "TEST LOG PUBLISHER");
  EXPECT_EQ(got[0].at("message"), "hello");
  // A 413 comes back as an error value to be tested with Is; the 503 below comes back as a text
  // with its number.
  r.sim->FailNext("/logs", 413);
  EXPECT_TRUE(r.lp.PublishSingleTestLog("x").error().Is(cloud::errRequestTooLarge));
  r.sim->FailNext("/logs", 503);
  EXPECT_EQ(r.lp.PublishSingleTestLog("x").error().Message(),
            "could not publish logs, status code: 503");
}

TEST(PanicPublisher, OrderlyStopNoticesAreNotCrashes) {
  // The third case is a crash only for its "panic", the fourth only for its two line breaks; the
  // last fails all three conditions.
  struct Case {
    std::string text;
    bool filtered;
  } cases[] = {
      {"service rivizezozud is stopping\n", true},
      {"is stopping", true},
      {"panic: is stopping", false},
      {"a\nb is stopping\n", false},
      {"panic: runtime error\ngoroutine 1 [running]:\nmain.main()\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::filterOutPanic(c.text), c.filtered) << c.text;
}

TEST(PanicPublisher, FileNamesCarryTheVersionAndTrackEncoded) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1767000000));
  // The last case holds a blank, '/', '?' and '#'. Left as they are, they would split the path or
  // start a query or fragment; they must become %20, %2F, %3F and %23.
  struct Case {
    std::string version, track, name;
  } cases[] = {
      {"1.2.3", "stable", "1767000000.1.2.3-stable.txt"},
      {"1.2.3", cloud::TrackText("experimental", "lab"), "1767000000.1.2.3-experimental-lab.txt"},
      {"1.2.3 rc/1", cloud::TrackText("experimental", "a?b#c"),
       "1767000000.1.2.3%20rc%2F1-experimental-a%3Fb%23c.txt"},
  };
  for (const auto& c : cases) {
    // A null publisher will do, as FileName reads only the version and the track.
    EXPECT_EQ(cloud::PanicPublisher(nullptr, c.version, c.track, "").FileName(t), c.name);
  }
}

TEST(PanicPublisher, TheCrashTextArrivesUnchanged) {
  auto sim = std::move(*simcloud::Uploads::Start());
  cloud::PanicPublisher pp(MakePublisher(), "1.2.3", "stable", sim->BaseURL() + "/scUpload/panic/");
  // The empty line, the control byte and 0xFF, which is never valid in UTF-8, show that the body
  // travels as plain bytes. The blank after \xff also ends the escape, which would otherwise take
  // in a following hex digit.
  const std::string crash = "panic: boom\n\ngoroutine 7 [running]:\n\x01\xff binary\n";
  ASSERT_TRUE(pp.PublishPanic(crash));
  ASSERT_TRUE(pp.PublishPanic("rivizezozud is stopping"));  // not sent
  auto got = sim->Panics();
  // One and not two: the stop notice returned success without a request.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, crash);
  EXPECT_THAT(got[0].name, MatchesRegex(R"([0-9]+\.1\.2\.3-stable\.txt)"));
  sim->FailNext("/scUpload/panic/", 413);
  EXPECT_TRUE(pp.PublishPanic(crash).error().Is(cloud::errRequestTooLarge));
  sim->FailNext("/scUpload/panic/", 500);
  EXPECT_EQ(pp.PublishPanic(crash).error().Message(),
            "could not publish panic, status code : 500 returned");
  EXPECT_TRUE(sim->Refusals().empty()) << ::testing::PrintToString(sim->Refusals());
}

struct ZipEntry {
  std::string name, data;
};
// Stops at the first header that is not ARCHIVE_OK, so a damaged archive gives a shorter list and
// not an error; callers must check the names or the count.
std::vector<ZipEntry> ReadZip(const std::string& zip) {
  std::vector<ZipEntry> out;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    // The entry belongs to the archive and is reused by the next header call, so its name is
    // copied here.
    ZipEntry z{archive_entry_pathname(e), ""};
    char buf[8192];
    // Zero marks the end of the entry and a negative value an error; both end the loop.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;)
      z.data.append(buf, n);
    out.push_back(std::move(z));
  }
  return out;
}

TEST(ProfilingPublisher, TheArchiveListsItsSixEntriesInOrder) {
  auto sim = std::move(*simcloud::Uploads::Start());
  // No sleep function is given, so the sample runs in real time, cut from the default 30 s to 200
  // ms.
  cloud::ProfilingPublisher pp(
      MakePublisher(), [] { return errors::Result<std::string>("{\"1\":{}}"); }, "3.1.0-stable",
      {.urlBase = sim->BaseURL() + "/scUpload/profiling/", .cpuSample = 200ms});
  ASSERT_TRUE(pp.GenerateAndPublishProfiles("heap over its limit"));
  auto got = sim->Profiles();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].name, MatchesRegex(R"([0-9]{14}\.3\.1\.0-stable\.zip)"));
  auto entries = ReadZip(got[0].body);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAreArray(cloud::kProfileEntries));
  // An ASSERT, as the lines below index the entries up to 5.
  ASSERT_EQ(entries.size(), 6u);
  auto heap = profiling::testread::Decode(entries[0].data);
  ASSERT_TRUE(heap);
  EXPECT_EQ(profiling::testread::SampleTypes(*heap).back(), "inuse_space/bytes");
  auto cpu = profiling::testread::Decode(entries[1].data);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(profiling::testread::SampleTypes(*cpu),
            (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  EXPECT_THAT(entries[2].data, HasSubstr("threads: total"));
  EXPECT_THAT(entries[3].data, HasSubstr("state="));
  EXPECT_EQ(entries[4].data, "{\"1\":{}}");
  EXPECT_EQ(entries[5].data, "heap over its limit\norgID: org-1\nsiteID: site-1\n");
}

TEST(ProfilingPublisher, OneProcessorProfileAtATime) {
  // Holds the first call inside its sample for as long as the test needs, so that the overlap does
  // not hang on timing.
  testing_support::SteppedSleep sample;
  // The empty dump function also covers an archive built without a database: its transaction entry
  // is empty, and the first call must still succeed.
  cloud::ProfilingPublisher pp(
      MakePublisher(), {}, "v",
      {.urlBase = "http://127.0.0.1:1/", .cpuSample = 800ms, .sleep = sample.Sleep()});
  // launch::async is needed: a deferred call would run only at get(), and the wait for its sample
  // would not be met.
  auto first = std::async(std::launch::async, [&] { return pp.generatePprofProfiles("one"); });
  ASSERT_TRUE(sample.WaitCalls(1));  // the first one is inside its sample
  auto second = pp.generatePprofProfiles("two");
  // Comes before the assertions: a failed ASSERT leaves the test, and the future's destructor then
  // waits for the first call, which must be able to finish.
  sample.Pass();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "could not start CPU profile due to: cpu profiling already in use");
  EXPECT_TRUE(first.get());
  // One wait and not two: the second call failed at the start of its profile, before it came to
  // sleep.
  EXPECT_EQ(sample.Lengths(), std::vector<std::chrono::nanoseconds>{800ms});
  // Passed ahead of the call, which blocks this very thread until its sample is over.
  sample.Pass();  // the upload below samples too
  auto upload = pp.GenerateAndPublishProfiles("closed port");
  // With nothing listening there is no status code, so the error carries the wrapped cause after
  // "err: ".
  ASSERT_FALSE(upload);
  EXPECT_THAT(upload.error().Message(),
              ::testing::StartsWith("could not publish profiling data, err: "));
}

}  // namespace
