#include "metrics/corecollector/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/corecollector/fakes_test.h"
#include "metrics/corecollector/pipe.h"

namespace corecollector_test {
namespace {

using metrics::corecollector::CheckUploadTarget;
using metrics::corecollector::CoreUploader;
using metrics::corecollector::DumpStream;
using metrics::corecollector::Limits;
using metrics::presigner::Presigner;

// Names as a test's DNS would answer them (no lookup leaves the machine).
metrics::corecollector::Resolver FakeResolver() {
  return [](const std::string& host) -> errors::Result<std::vector<std::string>> {
    if (host == "uploads.example") return std::vector<std::string>{"93.184.216.34"};
    // The public address comes first, so a check that looked only at the first answer would let
    // this name through.
    if (host == "sneaky.example") return std::vector<std::string>{"203.0.113.9", "127.0.0.1"};
    // Other names fail to resolve, which the gone.example case relies on: CheckUploadTarget
    // accepts such a name and returns no addresses.
    return errors::Failf("could not resolve {}", host);
  };
}

TEST(UploadTargetTest, Refusals) {
  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> headers;
    std::vector<std::string> allow;
    std::string want;  // "" = accepted
  };
  // Each refused case passes the checks that come before the one it aims at, because
  // CheckUploadTarget reports only the first failure. The 2130706433 case, for example, is https,
  // has a host and carries no user information, so it reaches the IPv4 form check.
  std::vector<Case> cases = {
      {"public https",
       "https://uploads.example/core?X-Sig=secret",
       {{"x-amz-date", "20261227"}},
       {},
       ""},
      {"http",
       "http://uploads.example/core?X-Sig=secret",
       {},
       {},
       "upload address is not https: http://uploads.example/core"},
      {"user information",
       "https://me:pw@uploads.example/core",
       {},
       {},
       "upload address carries user information"},
      {"private literal",
       "https://10.0.0.5/core",
       {},
       {},
       "upload address names a non-public address: 10.0.0.5"},
      {"unlisted loopback",
       "https://127.0.0.1:8443/core",
       {},
       {},
       "upload address names a non-public address: 127.0.0.1"},
      {"listed loopback", "https://127.0.0.1:8443/core", {}, {"127.0.0.1"}, ""},
      {"link-local v6",
       "https://[fe80::1]/core",
       {},
       {},
       "upload address names a non-public address: fe80::1"},
      {"mapped loopback",
       "https://[::ffff:127.0.0.1]/core",
       {},
       {},
       "upload address names a non-public address: ::ffff:127.0.0.1"},
      // Forms the resolver reads as 127.0.0.1, while another host is allowed.
      {"decimal IPv4",
       "https://2130706433:8443/core",
       {},
       {"uploads.example"},
       "upload address names an IPv4 address in an unusual form: 2130706433"},
      {"short IPv4",
       "https://127.1/core",
       {},
       {"uploads.example"},
       "upload address names an IPv4 address in an unusual form: 127.1"},
      {"octal IPv4",
       "https://0177.0.0.1/core",
       {},
       {"uploads.example"},
       "upload address names an IPv4 address in an unusual form: 0177.0.0.1"},
      {"hexadecimal IPv4",
       "https://0x7f000001/core",
       {},
       {},
       "upload address names an IPv4 address in an unusual form: 0x7f000001"},
      {"name resolving to loopback",
       "https://sneaky.example/core",
       {},
       {"uploads.example"},
       "upload address sneaky.example resolves to a non-public address: 127.0.0.1"},
      {"listed name resolving to loopback",
       "https://sneaky.example/core",
       {},
       {"sneaky.example"},
       ""},
      {"listed address of a name", "https://sneaky.example/core", {}, {"127.0.0.1"}, ""},
      {"name that does not resolve", "https://gone.example/core", {}, {}, ""},
      {"CRLF in a header",
       "https://uploads.example/core",
       {{"x-amz-date", "1\r\nHost: evil"}},
       {},
       "signed header x-amz-date holds a control character"},
      {"bad header name",
       "https://uploads.example/core",
       {{"x amz", "1"}},
       {},
       "signed header name refused: \"x amz\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Presigner p{.cepUrl = c.url, .s3Url = "https://s3.example/x", .SignedHeaders = c.headers};
    auto st = CheckUploadTarget(p, c.allow, FakeResolver());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // An assertion that ends the test, because the lines below read the error, which exists only
      // on refusal.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      // This bites where the URL has a query: the http case must print its address cut before
      // ?X-Sig=secret.
      EXPECT_THAT(st.error().Message(), testing::Not(testing::HasSubstr("secret")));
    }
  }
}

// A dump of known bytes that counts what was read and whether it was closed.
struct Dump {
  std::shared_ptr<http::client::StringReader> reader;
  // Both results are held by shared pointers because UploadCore takes the stream by value and
  // destroys it; the test reads them afterwards.
  std::shared_ptr<size_t> read = std::make_shared<size_t>(0);
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
  DumpStream Stream(std::string bytes) {
    struct Counting : http::client::Reader {
      http::client::StringReader r;
      std::shared_ptr<size_t> n;
      Counting(std::string b, std::shared_ptr<size_t> n) : r(std::move(b)), n(std::move(n)) {}
      errors::Result<size_t> Read(char* buf, size_t len) override {
        auto got = r.Read(buf, len);
        // Only successful reads add to the count, so 0 means that no byte left the dump.
        if (got) *n += *got;
        return got;
      }
    };
    // The size must be taken before the next statement moves the bytes away. It plays the part of
    // the device's announced length; a test that wants an unknown length overwrites it with -1.
    int64_t len = static_cast<int64_t>(bytes.size());
    return DumpStream{std::make_shared<Counting>(std::move(bytes), read),
                      [c = closed] { *c = true; }, len};
  }
};

// A copy of what one request carried, with the body already read out, since the request and its
// reader are gone by the time the test looks.
struct Sent {
  std::string url, body;
  http::client::Header header;
  int64_t length;
  std::vector<std::string> resolve;
};

class UploadTest : public testing::Test {
 protected:
  // Sleeps must end by themselves here, as the test thread is usually the one inside UploadCore.
  // StopEndsTheRetries turns this off to hold the uploader in its wait.
  UploadTest() { clock_.auto_advance = true; }
  CoreUploader Uploader(std::function<errors::Result<http::client::Response>(
                            const http::client::Request&, std::vector<Sent>&)>
                            cloud,
                        Presigner p = Good()) {
    // The limits are copied into the uploader here, so a test must change limits_ before it calls
    // Uploader. The clock is held by reference and the lambdas capture the fixture, so the
    // uploader must not outlive the test.
    return CoreUploader(
        [this, p](std::stop_token,
                  const metrics::corecollector::Metadata& m) -> errors::Result<Presigner> {
          // Recording the metadata doubles as proof of the presign call: it stays empty if the
          // getter never ran.
          metadata_ = m;
          return p;
        },
        [this, cloud](const http::client::Request& r) { return cloud(r, sent_); }, limits_, clock_,
        FakeResolver());
  }
  static Presigner Good() {
    // The word secret in the query is a marker that tests search for in error messages, where it
    // must not appear.
    return Presigner{
        .cepUrl = "https://uploads.example/core?X-Sig=secret",
        .s3Url = "https://s3.example/core",
        .SignedHeaders = {{"x-amz-date", "20261227T100000Z"}, {"host", "uploads.example"}}};
  }
  // Reads the body to its end, then answers with the status.
  static auto Answer(int status, std::string body = "") {
    return [=](const http::client::Request& r,
               std::vector<Sent>& sent) -> errors::Result<http::client::Response> {
      // Draining the reader is what drives the tracker's count and bound. A read error becomes the
      // error of the exchange, as with a real client, and nothing is added to sent, so an entry
      // there means that the whole body arrived.
      auto all = http::client::ReadAll(*r.body_reader);
      if (!all) return errors::Fail(all.error());
      sent.push_back({r.url, *all, r.header, r.content_length, r.resolve});
      http::client::Response resp;
      resp.status_code = status;
      resp.body = body;
      return resp;
    };
  }
  FakeClock clock_;
  Limits limits_;
  std::vector<Sent> sent_;
  metrics::corecollector::Metadata metadata_;
};

TEST_F(UploadTest, UploadsTheDumpWithTheSignedHeaders) {
  Dump d;
  // The explicit length keeps the zero byte inside the dump; built from the bare literal, the
  // string would stop after CORE.
  const std::string core("CORE\x00\x01 bytes", 11);
  auto up = Uploader(Answer(200)).UploadCore({}, d.Stream(core), {{"k", "v"}});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(*up);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].url, "https://uploads.example/core?X-Sig=secret");
  EXPECT_EQ(sent_[0].body, core);
  EXPECT_EQ(sent_[0].length, 11);
  // The header was signed as x-amz-date and is looked up here in another letter case.
  EXPECT_EQ(sent_[0].header.Get("X-Amz-Date"), "20261227T100000Z");
  // Connected to the address that was checked, whatever the name resolves to later.
  EXPECT_EQ(sent_[0].resolve, (std::vector<std::string>{"uploads.example:443:93.184.216.34"}));
  EXPECT_EQ(metadata_.at("k"), "v");
  EXPECT_TRUE(*d.closed);
}

TEST_F(UploadTest, RateLimitedLeavesTheDumpUnread) {
  Dump d;
  // This Presigner has no address at all, so the test also fixes the order in UploadCore: the
  // rate-limit answer must be recognised before the address check, which would refuse an empty
  // URL.
  auto up =
      Uploader(Answer(200), Presigner{.rateLimited = true}).UploadCore({}, d.Stream("CORE"), {});
  ASSERT_TRUE(up);
  EXPECT_FALSE(*up);
  EXPECT_EQ(*d.read, 0u);
  // Closed although never read: the device's transfer has to end on this path too.
  EXPECT_TRUE(*d.closed);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(UploadTest, Outcomes) {
  struct Case {
    const char* name;
    std::function<errors::Result<http::client::Response>(const http::client::Request&,
                                                         std::vector<Sent>&)>
        cloud;
    int want_attempts;
    std::string want;
    std::vector<std::chrono::milliseconds> want_waits;
  };
  int attempts = 0;
  // Leaves the body reader alone, so the tracker still counts 0 and UploadCore may try again.
  auto before_body = [&](const http::client::Request&,
                         std::vector<Sent>&) -> errors::Result<http::client::Response> {
    attempts++;
    return errors::Fail("Put \"https://uploads.example/core\": connection refused");
  };
  // Takes two of the four bytes of CORE before failing. The tracker then counts 2, and a second
  // attempt would send a dump without its beginning.
  auto mid_body = [&](const http::client::Request& r,
                      std::vector<Sent>&) -> errors::Result<http::client::Response> {
    attempts++;
    char buf[2];
    (void)r.body_reader->Read(buf, 2);
    return errors::Fail("Put \"https://uploads.example/core\": connection reset by peer");
  };
  // Counts the call and then answers as Answer does. The counter is captured by reference, so all
  // cases share the one that the loop resets.
  auto answered = [&](int status, std::string body) {
    return [&attempts, a = Answer(status, body)](const http::client::Request& r,
                                                 std::vector<Sent>& s) {
      attempts++;
      return a(r, s);
    };
  };
  // Three attempts make two waits, 100 ms and 200 ms, with none after the last failure. The joined
  // error holds one line per attempt. The 5xx cases run once, because an answer of any status ends
  // the retries.
  std::vector<Case> cases = {
      {"5xx with body",
       answered(500, "backend busy"),
       1,
       "Unexpected HTTP status code, 500, received when uploading core. Body: backend busy",
       {}},
      {"5xx without body",
       answered(503, ""),
       1,
       "Unexpected HTTP status code, 503, received when uploading core. Body: (empty)",
       {}},
      {"break mid-body",
       mid_body,
       1,
       "body has already been read: Put \"https://uploads.example/core\": connection reset by peer",
       {}},
      {"failure before the body",
       before_body,
       3,
       "failed uploading core to presigned URL: Put \"https://uploads.example/core\": connection "
       "refused\nPut \"https://uploads.example/core\": connection refused\nPut "
       "\"https://uploads.example/core\": connection refused",
       {std::chrono::milliseconds(100), std::chrono::milliseconds(200)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    attempts = 0;
    // A clock per case, so that Sleeps lists the waits of this case alone. That is also why the
    // uploader is built by hand: the fixture's helper would use the shared clock_.
    FakeClock fresh;
    fresh.auto_advance = true;
    Dump d;
    CoreUploader u(
        [](std::stop_token, const metrics::corecollector::Metadata&) -> errors::Result<Presigner> {
          return Good();
        },
        [&](const http::client::Request& r) { return c.cloud(r, sent_); }, limits_, fresh,
        FakeResolver());
    auto up = u.UploadCore({}, d.Stream("CORE"), {});
    // Every case in the table is a failure; the successful upload has its own test.
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().Message(), c.want);
    EXPECT_THAT(up.error().Message(), testing::Not(testing::HasSubstr("secret")));
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(fresh.Sleeps(), c.want_waits);
    EXPECT_TRUE(*d.closed);
  }
}

// A dump over the bound: refused before the presign call when its length is announced,
// failed once the stream passes the bound otherwise.
TEST_F(UploadTest, DumpOverTheBoundIsNotUploaded) {
  limits_.max_dump_bytes = 100;
  {
    Dump d;
    // Metadata is passed on purpose: were it empty, metadata_ would be empty whether or not the
    // presign getter had run.
    auto up = Uploader(Answer(200)).UploadCore({}, d.Stream(std::string(101, 'c')), {{"k", "v"}});
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().Message(), "core dump of 101 bytes is larger than 100 bytes");
    EXPECT_TRUE(metadata_.empty()) << "no presign call";
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(*d.closed);
  }
  {
    Dump d;
    // With no announced length the early check is skipped, and the tracker fails the read that
    // takes the total past 100. ReadAll hands that error back, and UploadCore does not retry
    // because the tracker has failed.
    auto stream = d.Stream(std::string(5000, 'c'));
    stream.length = -1;  // chunked from the device
    auto up = Uploader(Answer(200)).UploadCore({}, stream, {});
    ASSERT_FALSE(up);
    EXPECT_THAT(up.error().Message(), testing::HasSubstr("core dump larger than 100 bytes"));
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(*d.closed);
  }
  {
    Dump d;  // at the bound
    // Exactly 100 bytes pass both checks, since each refuses only what is greater than the bound.
    auto up = Uploader(Answer(200)).UploadCore({}, d.Stream(std::string(100, 'c')), {});
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_TRUE(*up);
  }
}

TEST_F(UploadTest, RefusedTargetIsNotContacted) {
  Dump d;
  Presigner p = Good();
  // The address is well formed and https, so a request is created from it and the refusal comes
  // from the address check, before the cloud is called or the dump read.
  p.cepUrl = "https://127.0.0.1:9/core?X-Sig=secret";
  auto up = Uploader(Answer(200), p).UploadCore({}, d.Stream("CORE"), {});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(),
            "failed to create presigined request: upload address names a non-public address: "
            "127.0.0.1");
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(*d.read, 0u);
}

TEST_F(UploadTest, StopEndsTheRetries) {
  // The clock now stands still, so the wait after the first failure lasts until the stop request
  // breaks it.
  clock_.auto_advance = false;
  std::stop_source stop;
  int attempts = 0;
  CoreUploader u(
      [](std::stop_token, const metrics::corecollector::Metadata&) -> errors::Result<Presigner> {
        return Good();
      },
      [&](const http::client::Request&) -> errors::Result<http::client::Response> {
        attempts++;
        return errors::Fail("refused");
      },
      limits_, clock_, FakeResolver());
  Dump d;
  std::thread t([&] {
    auto up = u.UploadCore(stop.get_token(), d.Stream("CORE"), {});
    EXPECT_FALSE(up);
  });
  // Waits until the uploader is asleep between attempts. Stopping earlier could hit the first
  // attempt instead, and the test would no longer cover a stop during the wait.
  ASSERT_TRUE(clock_.WaitSleeping(1));
  stop.request_stop();
  t.join();
  // Read after the join, so the plain int needs no lock. One attempt shows that the interrupted
  // sleep ended the loop and led to no further send.
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(*d.closed);
}

TEST(BoundedPipeTest, StallFailsTheReader) {
  // Nobody writes to this pipe, so the read can end only through the 50 ms stall limit, and it
  // must report that as an error and not as the end of the stream.
  metrics::corecollector::BoundedPipe p(8, std::chrono::milliseconds(50));
  char buf[16];
  auto r = p.Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(metrics::corecollector::ErrDumpStalled));
}

TEST(BoundedPipeTest, WriterWaitsForTheReaderAndSeesItClose) {
  // Sixteen bytes go through a pipe of four, so the writer depends on the reader to make room.
  // Reads of up to three bytes do not line up with the capacity, which also exercises partly
  // drained buffers.
  metrics::corecollector::BoundedPipe p(4, std::chrono::milliseconds(0));
  std::string got;
  std::thread reader([&] {
    char buf[3];
    while (true) {
      auto n = p.Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      // A read of 0 bytes marks the end of the stream, which comes after CloseWrite and once the
      // buffered bytes are drained.
      if (*n == 0) break;
      got.append(buf, *n);
      EXPECT_LE(p.Buffered(), 4u);
    }
  });
  ASSERT_TRUE(p.Write("0123456789abcdef"));
  p.CloseWrite();
  // The join comes before got is read, as the reader thread appends to it until then.
  reader.join();
  EXPECT_EQ(got, "0123456789abcdef");
  // With the reading side closed nobody can drain the pipe, so a write has to fail at once with
  // ErrClosedPipe.
  p.CloseRead();
  auto w = p.Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(http::client::ErrClosedPipe));
}

}  // namespace
}  // namespace corecollector_test

namespace corecollector_test {
namespace {

TEST(LimitsTest, SettingsReplaceDefaults) {
  // Covers a setting that parses, one that does not, one that is absent and a list. The unreadable
  // wait ends up as two minutes and the absent http_poll as 1200 seconds, so neither case disturbs
  // the default.
  std::map<std::string, std::string> env = {
      {"TARN_SC_COREDUMP_HTTPS_POLL", "30s"},
      {"TARN_SC_COREDUMP_MAX_LISTENERS", "12"},
      {"TARN_SC_COREDUMP_504_WAIT", "nonsense"},
      {"TARN_SC_COREDUMP_UPLOAD_ALLOW_HOSTS", " 127.0.0.1, ::1 ,"}};
  auto l = metrics::corecollector::Limits::FromSettings([&](const char* n) {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  });
  EXPECT_EQ(l.https_poll, std::chrono::seconds(30));
  EXPECT_EQ(l.max_listeners, 12u);
  EXPECT_EQ(l.wait_after_504, std::chrono::minutes(2));
  EXPECT_EQ(l.http_poll, std::chrono::seconds(1200));
  // Blanks are trimmed and the trailing comma adds no empty entry. The trimming matters because
  // CheckUploadTarget compares whole strings: an entry with a leading blank would not match its
  // host.
  EXPECT_EQ(l.upload_allow_hosts, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

}  // namespace
}  // namespace corecollector_test
