// The announcer, the discovery client and the discover command on a private network
// namespace (loopback with multicast and 10.99.0.1 only): real sockets, real timers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/log/logger/logger.h"
#include "base/utils/scheduler.h"
#include "pkg/network/socket.h"
#include "pkg/scdiscovery/client.h"
#include "pkg/scdiscovery/discover.h"
#include "pkg/scdiscovery/server.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/loopback/loopback.h"
#include "testing/netns/fixture.h"
#include "testing/threadcount/threadcount.h"

namespace scdiscovery {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

using testing_support::FreeLoopbackPort;
using testing_support::LogCapture;
using testing_support::LoopbackListener;

std::unique_ptr<network::DiscoverySocket> Open(int port) {
  auto s = network::NewDiscoverySocket(kMulticastGroup, "", port);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// Every datagram one socket receives, with its arrival time, read on a thread of its own.
class Recorder {
 public:
  struct Packet {
    Clock::time_point at;
    std::string sender;
    std::string data;
  };
  explicit Recorder(int port) : sock_(Open(port)), thread_([this] { Loop(); }) {}
  ~Recorder() {
    (void)sock_->Close();
    thread_.join();
  }
  // Announce packets (not discover requests) received up to the given time.
  size_t Announcements(Clock::time_point until) {
    std::lock_guard l(mu_);
    return std::count_if(packets_.begin(), packets_.end(), [&](const Packet& p) {
      return p.at <= until && p.data.find(R"("pt":"announce")") != std::string::npos;
    });
  }
  std::vector<Packet> Packets() {
    std::lock_guard l(mu_);
    return packets_;
  }

 private:
  void Loop() {
    std::vector<char> buf(4096);
    while (auto d = sock_->ReadIntoBuffer(buf)) {
      std::lock_guard l(mu_);
      packets_.push_back({Clock::now(), d->Sender, std::string(d->Data.data(), d->Data.size())});
    }
  }
  std::unique_ptr<network::DiscoverySocket> sock_;
  std::mutex mu_;
  std::vector<Packet> packets_;
  std::thread thread_;
};

// Datagrams waiting on sock, read until none arrives before the deadline.
std::vector<std::string> ReadAll(network::DiscoverySocket& sock, Clock::time_point deadline) {
  std::vector<std::string> out;
  std::vector<char> buf(4096);
  for (;;) {
    auto d = sock.ReadIntoBuffer(buf, std::max(deadline, Clock::now() + milliseconds(20)));
    if (!d) return out;
    out.emplace_back(d->Data.data(), d->Data.size());
  }
}

// Waits until n UDP sockets of this namespace are bound to the port (the announcer's request
// receiver opens its socket 2 s after the start).
bool WaitForUdpListeners(int port, int n, Clock::duration timeout) {
  const std::string want = fmt::format(":{:04X}", port);
  return testing_support::Eventually(
      [&] {
        std::ifstream f("/proc/thread-self/net/udp");
        std::string line;
        int found = 0;
        std::getline(f, line);  // header
        while (std::getline(f, line)) {
          std::istringstream fields(line);
          std::string slot, local;
          fields >> slot >> local;
          if (local.size() >= 5 && local.substr(local.size() - 5) == want) ++found;
        }
        return found >= n;
      },
      std::chrono::duration_cast<milliseconds>(timeout));
}

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                       const std::string& extra_headers = "") {
  HttpAnswer out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    extra_headers + "\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, n);
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  out.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = line.substr(std::min(line.size(), colon + 2));
  }
  out.body = raw.substr(head_end + 4);
  return out;
}

// "sctime" of an announce packet.
std::string SCTimeOf(const std::string& packet) {
  auto p = DecodeAnnouncePacket(packet);
  return p ? p->SCTime : "";
}

AnnounceInfo Site(const std::string& id, const std::string& name) {
  return AnnounceInfo{id, name, "1.2.3", 37443, "org-1", "Org One", true, "2.1"};
}

class LanTest : public netns::NetnsTest {
 protected:
  // The announcer's timers run on threads of this test's network namespace: the process's
  // scheduler may keep workers that an earlier test started in its own.
  ServerOptions Local() {
    ServerOptions o;
    o.http_host = "127.0.0.1";
    o.restart = [](std::stop_token, std::chrono::nanoseconds) {};
    o.scheduler = &scheduler_;
    return o;
  }
  std::unique_ptr<ServerHandler> Announcer(AnnounceInfo info, int http_port = 0) {
    return Announcer(std::move(info), http_port, Local());
  }
  std::unique_ptr<ServerHandler> Announcer(AnnounceInfo info, int http_port, ServerOptions o,
                                           std::shared_ptr<ChangeStream> site = nullptr) {
    auto a = std::make_unique<ServerHandler>(http_port, std::move(site), std::move(o));
    a->SetAnnounceInfoProvider([info] { return info; });
    return a;
  }
  utils::Scheduler scheduler_{{.threads = 8, .name = "lan test"}};  // starts no thread here
};

std::map<std::string, ScAnnouncement> Collect(Stream<ScAnnouncement>& s, size_t n,
                                              Clock::duration timeout,
                                              std::vector<ScAnnouncement>* all = nullptr) {
  std::map<std::string, ScAnnouncement> by_id;
  auto end = Clock::now() + timeout;
  while (by_id.size() < n && Clock::now() < end) {
    auto a = s.NextFor(end - Clock::now());
    if (!a) break;
    if (all) all->push_back(*a);
    by_id[a->ID] = *a;
  }
  return by_id;
}

TEST_F(LanTest, ClientListsTwoAnnouncersPassivelyAndOnRequest) {
  auto a = Announcer(Site("site-A", "Site A"));
  auto b =
      Announcer(AnnounceInfo{"site-B", "Site B", "2.0.0", 38443, "org-2", "Org Two", false, "2.2"});
  ClientHandler passive(kMulticastPort);
  auto heard = passive.Observe();
  passive.StartPassiveListen();
  a->StartAnnouncing();
  b->StartAnnouncing();

  // The first periodic announcements, 3 s after the start.
  std::vector<ScAnnouncement> passive_all;
  auto got = Collect(*heard, 2, seconds(15), &passive_all);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["site-A"], (ScAnnouncement{"site-A", "Site A", "1.2.3", "org-1", "Org One",
                                           "10.99.0.1", 37443, got["site-A"].SCTime, "2.1"}));
  EXPECT_EQ(got["site-B"], (ScAnnouncement{"site-B", "Site B", "2.0.0", "org-2", "Org Two",
                                           "10.99.0.1", 38443, got["site-B"].SCTime, "2.2"}));
  EXPECT_TRUE(timeutil::Time::ParseRFC3339(got["site-A"].SCTime));

  // A fresh client asks: both answer it straight away (their receivers are up after 2 s).
  ASSERT_TRUE(WaitForUdpListeners(kMulticastPort, 3, seconds(10)));
  ClientHandler active(kMulticastPort);
  auto answers = active.Observe();
  active.SendActiveDiscoveryRequest();
  auto answered = Collect(*answers, 2, seconds(4));
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered["site-A"].Name, "Site A");
  EXPECT_EQ(answered["site-B"].APIPort, 38443);
  EXPECT_EQ(answered["site-B"].Source, "10.99.0.1");

  // Meanwhile the passive client heard the multicast answers too, but publishes each
  // controller at most once in 5 s.
  std::this_thread::sleep_for(milliseconds(500));
  while (auto more = heard->NextFor(milliseconds(0))) passive_all.push_back(*more);
  std::map<std::string, int> per_id;
  for (const auto& x : passive_all) ++per_id[x.ID];
  EXPECT_EQ(per_id["site-A"], 1);
  EXPECT_EQ(per_id["site-B"], 1);
}

TEST_F(LanTest, RequestAndMulticastLimitsHold) {
  LogCapture logs(logger::LogLevel::kInfo);
  Recorder group(kMulticastPort);
  const auto t0 = Clock::now();
  auto a = Announcer(Site("site-A", "Site A"));
  a->StartAnnouncing();
  ASSERT_TRUE(WaitForUdpListeners(kMulticastPort, 2, seconds(10)));

  // 60 requests from distinct senders at once.
  std::vector<std::unique_ptr<network::DiscoverySocket>> senders;
  for (int i = 0; i < 60; ++i) senders.push_back(Open(0));
  for (auto& s : senders) ASSERT_TRUE(s->Write(kMulticastGroup, kMulticastPort, DiscoverPacket()));
  const auto sent = Clock::now();

  int answered = 0, total = 0;
  for (auto& s : senders) {
    auto got = ReadAll(*s, sent + seconds(10));  // generous: answers are late on a loaded machine
    total += static_cast<int>(got.size());
    if (!got.empty()) ++answered;
    EXPECT_LE(got.size(), 3u);  // each answer is written three times
  }
  // The bucket holds 50 and gains one a second: a reader held up for a second lets one more in.
  // This many datagrams at once on a loaded machine lose a few on the way (which is why each
  // answer is written three times), so the lower bounds leave room for that.
  EXPECT_GE(answered, 45);
  EXPECT_LE(answered, 51);
  EXPECT_GE(total, 2 * answered);

  // Multicast: the bucket (burst 3, one per 5 s) holds whatever asks for it; 50 answers plus
  // the periodic announcement get 3 announcements (9 datagrams) through, 4 at the most.
  std::this_thread::sleep_until(t0 + seconds(7));
  size_t multicast = group.Announcements(t0 + seconds(7));
  EXPECT_GE(multicast, 3u);
  EXPECT_LE(multicast, 12u);

  // Every request past the bucket is refused with a warning.
  auto warnings = logs.Messages(logger::LogLevel::kWarn);
  auto refused = std::count(warnings.begin(), warnings.end(), "Too many announcements requests");
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 60 - 50);
}

TEST_F(LanTest, ARefusedSenderIsAnsweredWhenItAsksAgainAfterAToken) {
  auto a = Announcer(Site("site-A", "Site A"));
  a->StartAnnouncing();
  ASSERT_TRUE(WaitForUdpListeners(kMulticastPort, 1, seconds(10)));

  // 55 distinct senders at once: the bucket (burst 50) refuses a few.
  std::vector<std::unique_ptr<network::DiscoverySocket>> senders;
  for (int i = 0; i < 55; ++i) senders.push_back(Open(0));
  for (auto& s : senders) ASSERT_TRUE(s->Write(kMulticastGroup, kMulticastPort, DiscoverPacket()));
  const auto sent = Clock::now();
  std::vector<network::DiscoverySocket*> unanswered;
  for (auto& s : senders) {
    if (ReadAll(*s, sent + milliseconds(1500)).empty()) unanswered.push_back(s.get());
  }
  // Under load an answer can come late: a sender still unanswered a second later was refused.
  // The requests were read in the order sent, so the last senders are the refused ones.
  network::DiscoverySocket* refused = nullptr;
  for (auto it = unanswered.rbegin(); it != unanswered.rend(); ++it) {
    if (ReadAll(**it, sent + milliseconds(2500)).empty() && !refused) refused = *it;
  }
  ASSERT_NE(refused, nullptr);

  // Asked again within the 5 s in which an answered sender is ignored, after the bucket has
  // gained a token: a refused request did not count as answered. Asked twice, since a loaded
  // kernel can lose a loopback datagram.
  bool answered = false;
  for (int ask = 0; ask < 2 && !answered; ++ask) {
    ASSERT_LT(Clock::now() - sent, milliseconds(3800)) << "too slow to tell the two apart";
    ASSERT_TRUE(refused->Write(kMulticastGroup, kMulticastPort, DiscoverPacket()));
    answered = !ReadAll(*refused, Clock::now() + milliseconds(1100)).empty();
  }
  EXPECT_TRUE(answered);
}

TEST_F(LanTest, AnswersOncePerSenderAndOnlyToExactRequests) {
  const int http_port = FreeLoopbackPort();
  auto info = Site("site-A", "Site A");
  auto a = Announcer(info, http_port);
  a->StartAnnouncing();
  ASSERT_TRUE(WaitForUdpListeners(kMulticastPort, 1, seconds(10)));

  auto twice = Open(0), trailing = Open(0), spaced = Open(0);
  ASSERT_TRUE(twice->Write(kMulticastGroup, kMulticastPort, DiscoverPacket()));
  ASSERT_TRUE(trailing->Write(kMulticastGroup, kMulticastPort, DiscoverPacket() + "and more"));
  ASSERT_TRUE(spaced->Write(kMulticastGroup, kMulticastPort, R"({"pt": "discover"})"));
  // The first request's three answers, before the same sender asks again.
  std::vector<std::string> first;
  std::vector<char> buf(4096);
  while (first.size() < 3) {
    auto d = twice->ReadIntoBuffer(buf, Clock::now() + seconds(10));
    if (!d) break;
    first.emplace_back(d->Data.data(), d->Data.size());
  }
  ASSERT_TRUE(twice->Write(kMulticastGroup, kMulticastPort, DiscoverPacket()));  // same sender
  const auto end = Clock::now() + seconds(2);

  auto again = ReadAll(*twice, end);
  first.insert(first.end(), again.begin(), again.end());
  auto second = ReadAll(*trailing, end);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_TRUE(ReadAll(*spaced, end).empty());

  // The answer's byte form.
  ASSERT_FALSE(first.empty());
  const std::string sctime = SCTimeOf(first[0]);
  EXPECT_EQ(first[0], fmt::format(R"({{"pt":"announce","id":"site-A","name":"Site A",)"
                                  R"("version":"1.2.3","port":37443,"orgid":"org-1",)"
                                  R"("orgname":"Org One","sctime":"{}","discoverport":{},)"
                                  R"("cloudconnected":true,"gqlversion":"2.1"}})",
                                  sctime, http_port));
}

TEST_F(LanTest, BurstsShareTheMulticastBucket) {
  Recorder one_burst(6801), two_bursts(6802);
  ServerOptions a_opts = Local(), b_opts = Local();
  a_opts.multicast_port = 6801;
  b_opts.multicast_port = 6802;
  auto a = Announcer(Site("site-A", "A"), 0, a_opts);
  auto b = Announcer(Site("site-B", "B"), 0, b_opts);
  const auto t0 = Clock::now();
  a->StartBurstAnnouncing();
  b->StartBurstAnnouncing();
  b->StartBurstAnnouncing();
  // Sends at 0, 3, 6 and 9 s; the burst is over at the wait that passes 10 s.
  std::this_thread::sleep_until(t0 + milliseconds(12700));
  EXPECT_EQ(one_burst.Announcements(Clock::now()), 12u);   // 4 announcements, 3 writes each
  EXPECT_EQ(two_bursts.Announcements(Clock::now()), 12u);  // 2 at 0 s, 1 at 3 s, 1 at 6 s
  auto packets = one_burst.Packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_LT(packets.back().at - t0, milliseconds(10500));
}

TEST_F(LanTest, SiteChangesAfterTheGraceTimeStartABurst) {
  Recorder group(kMulticastPort);
  auto changes = std::make_shared<ChangeQueue>();
  ServerOptions o = Local();
  o.site_change_grace = seconds(1);
  auto a = Announcer(Site("site-A", "A"), 0, o, changes);
  a->StartAnnouncing();
  const auto t0 = Clock::now();
  changes->Notify();  // too early: ignored
  std::this_thread::sleep_until(t0 + milliseconds(1300));
  EXPECT_EQ(group.Announcements(Clock::now()), 0u);
  changes->Notify();
  // The burst's first announcement comes well before the periodic one at 3 s.
  std::this_thread::sleep_until(t0 + milliseconds(2800));
  EXPECT_EQ(group.Announcements(Clock::now()), 3u);
}

TEST_F(LanTest, ABurstOfRequestsTakesNoThreadPerRequest) {
  utils::Scheduler scheduler({.threads = 2, .name = "lan test"});
  ServerOptions o = Local();
  o.scheduler = &scheduler;
  auto a = Announcer(Site("site-A", "Site A"), 0, o);
  a->StartAnnouncing();
  ASSERT_TRUE(WaitForUdpListeners(kMulticastPort, 1, seconds(10)));
  std::vector<std::unique_ptr<network::DiscoverySocket>> senders;
  for (int i = 0; i < 30; ++i) senders.push_back(Open(0));

  // The most threads seen from before the requests until every answer has come.
  std::atomic<int> most{0};
  std::atomic<bool> sampling{false};
  std::jthread sampler([&](std::stop_token st) {
    while (!st.stop_requested()) {
      int n = testing_support::ProcessThreads();
      if (n > most) most = n;
      sampling = true;
      std::this_thread::yield();  // as often as it gets the CPU: a measurement, not a wait
    }
  });
  while (!sampling) std::this_thread::yield();
  const int before = testing_support::ProcessThreads();

  for (auto& s : senders) ASSERT_TRUE(s->Write(kMulticastGroup, kMulticastPort, DiscoverPacket()));
  const auto sent = Clock::now();
  std::vector<char> buf(4096);
  int answered = 0;
  for (auto& s : senders) {
    int got = 0;
    while (got < 3 && s->ReadIntoBuffer(buf, sent + seconds(10))) ++got;
    if (got > 0) ++answered;
  }
  sampler.request_stop();
  sampler.join();
  EXPECT_EQ(answered, 30);
  // Each answer waits its jitter and its writes on timers: at most the scheduler's workers
  // come on top (a thread per request and per announcement would add 90).
  EXPECT_LE(most.load(), before + 2);
}

TEST_F(LanTest, AStopDropsTheWaitingRunsAndReturnsAtOnce) {
  // One worker, held: the announcer's runs can only wait.
  utils::Scheduler scheduler({.threads = 1, .name = "lan test"});
  std::promise<void> holding, release;
  auto released = release.get_future().share();
  auto hold = scheduler.Start(std::chrono::nanoseconds::zero(),
                              [&](std::stop_token) -> utils::Scheduler::Next {
                                holding.set_value();
                                released.wait();
                                return std::nullopt;
                              });
  holding.get_future().wait();

  auto built = std::make_shared<std::atomic<int>>(0);
  ServerOptions o = Local();
  o.scheduler = &scheduler;
  auto a = std::make_unique<ServerHandler>(0, std::make_shared<ChangeQueue>(), o);
  a->SetAnnounceInfoProvider([built] {
    ++*built;
    return AnnounceInfo{};
  });
  a->StartAnnouncing();       // the first announcement waits 3 s
  a->StartBurstAnnouncing();  // due at once, queued behind the held worker
  auto gone = std::async(std::launch::async, [&] { a.reset(); });
  const bool returned = gone.wait_for(seconds(30)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(returned) << "the stop waited for a run that had not started";
  gone.get();

  // A run queued after the release runs after whatever was queued before it.
  std::promise<void> marker;
  auto after = scheduler.Start(std::chrono::nanoseconds::zero(),
                               [&](std::stop_token) -> utils::Scheduler::Next {
                                 marker.set_value();
                                 return std::nullopt;
                               });
  marker.get_future().wait();
  EXPECT_EQ(built->load(), 0);
}

TEST_F(LanTest, DiscoveryRouteServesTheAnnouncementWithCors) {
  const int http_port = FreeLoopbackPort();
  auto a = Announcer(Site("site-A", "Site A"), http_port);
  // Before a content function is set, only "pt", "sctime" and "discoverport".
  ServerHandler bare(http_port, nullptr, Local());
  const std::string empty = bare.GetAnnouncePacket();
  EXPECT_EQ(empty, fmt::format(R"({{"pt":"announce","sctime":"{}","discoverport":{}}})",
                               SCTimeOf(empty), http_port));

  a->StartAnnouncing();
  ASSERT_EQ(a->HTTPPort(), http_port);
  for (const char* path : {"/discovery", "/discovery/", "/discovery/any/thing?x=1"}) {
    auto r = HttpRequest(http_port, "GET", path, "Origin: http://page.example\r\n");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers["content-type"], "application/json") << path;
    EXPECT_EQ(r.headers["access-control-allow-origin"], "http://page.example") << path;
    EXPECT_EQ(r.headers["access-control-allow-credentials"], "true") << path;
    EXPECT_EQ(r.headers["content-encoding"], "") << path;
    EXPECT_EQ(r.body, fmt::format(R"({{"pt":"announce","id":"site-A","name":"Site A",)"
                                  R"("version":"1.2.3","port":37443,"orgid":"org-1",)"
                                  R"("orgname":"Org One","sctime":"{}","discoverport":{},)"
                                  R"("cloudconnected":true,"gqlversion":"2.1"}})",
                                  SCTimeOf(r.body), http_port))
        << path;
  }
  EXPECT_EQ(HttpRequest(http_port, "POST", "/discovery").status, 200);
  EXPECT_EQ(HttpRequest(http_port, "GET", "/discovery", "Accept-Encoding: gzip\r\n")
                .headers["content-encoding"],
            "");

  auto pre = HttpRequest(http_port, "OPTIONS", "/discovery");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_TRUE(pre.headers.count("access-control-allow-origin"));
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "");
  EXPECT_EQ(pre.headers["access-control-allow-methods"], "POST, GET, OPTIONS, DELETE");
  EXPECT_EQ(pre.headers["access-control-allow-headers"], "Content-Type, X-Tarn-User-Permission");
  EXPECT_EQ(pre.headers["access-control-allow-credentials"], "true");
  EXPECT_EQ(pre.headers["access-control-max-age"], "86400");

  auto other = HttpRequest(http_port, "GET", "/discoveryx");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.headers["access-control-max-age"], "86400");
}

// Stop closes the route while the announcer itself stays (the start-up closes its listeners
// first and drops them later); a burst asked for then is refused, and the destructor's own
// stop finds nothing left to do.
TEST_F(LanTest, AStoppedAnnouncerNoLongerServesTheRoute) {
  const int http_port = FreeLoopbackPort();
  auto a = Announcer(Site("site-A", "Site A"), http_port);
  a->StartAnnouncing();
  ASSERT_EQ(HttpRequest(http_port, "GET", "/discovery").status, 200);
  a->Stop();
  EXPECT_EQ(HttpRequest(http_port, "GET", "/discovery").status, 0);
  a->StartBurstAnnouncing();
  a->Stop();
  a.reset();
}

TEST_F(LanTest, TakenDiscoveryPortIsLoggedAndRestartsTheService) {
  LogCapture logs(logger::LogLevel::kInfo);
  auto held = LoopbackListener::Listen();
  ASSERT_TRUE(held) << held.error().Message();
  const int taken = held->port();

  std::promise<std::chrono::nanoseconds> restarted;
  ServerOptions o = Local();
  o.restart = [&](std::stop_token, std::chrono::nanoseconds d) { restarted.set_value(d); };
  auto a = Announcer(Site("site-A", "A"), taken, o);
  a->StartAnnouncing();
  auto f = restarted.get_future();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), seconds(300));
  EXPECT_EQ(a->HTTPPort(), 0);
  held->Close();
  auto errors = logs.Messages(logger::LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(fmt::format("Failed to start discovery http server {} restart in "
                                        "(5m0s), err: ",
                                        taken),
                            0),
            0u)
      << errors[0];
}

TEST_F(LanTest, ClientReceiveBucketAndCancelledRequests) {
  ClientHandler client(kMulticastPort);
  auto s = client.Observe();
  client.StartPassiveListen();
  ASSERT_TRUE(WaitForUdpListeners(kMulticastPort, 1, seconds(10)));

  // 250 announcements of distinct controllers at once: the bucket lets 200 through.
  auto sender = Open(0);
  for (int i = 0; i < 250; ++i) {
    AnnounceInfo info;
    info.ID = fmt::format("site-{}", i);
    ASSERT_TRUE(sender->Write(kMulticastGroup, kMulticastPort,
                              EncodeAnnouncePacket(MakeAnnouncePacket(info, "t", 0))));
  }
  size_t published = 0;
  while (s->NextFor(seconds(1))) ++published;
  EXPECT_GE(published, 200u);
  EXPECT_LE(published, 205u);

  // A request whose context ends before 300 ms sends nothing; a live one sends three.
  Recorder group(kMulticastPort);
  ASSERT_TRUE(WaitForUdpListeners(kMulticastPort, 2, seconds(10)));
  std::stop_source cancelled;
  cancelled.request_stop();
  client.SendActiveDiscoveryRequest(cancelled.get_token());
  const auto t0 = Clock::now();
  ClientHandler other(kMulticastPort);
  other.SendActiveDiscoveryRequest();
  std::this_thread::sleep_until(t0 + milliseconds(1600));
  auto packets = group.Packets();
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& p : packets) EXPECT_EQ(p.data, DiscoverPacket());
  EXPECT_EQ(std::set<std::string>({packets[0].sender, packets[1].sender, packets[2].sender}).size(),
            1u);
  EXPECT_GE(packets[0].at - t0, milliseconds(250));
}

// A thread-safe line collector for the command's output.
class Lines : public std::stringbuf {
 public:
  bool WaitFor(const std::string& prefix, Clock::duration timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& x) { return x.rfind(prefix, 0) == 0; });
    });
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu_);
    return lines_;
  }

 protected:
  int sync() override {
    std::lock_guard l(mu_);
    std::string all = str();
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(all.substr(start, nl - start));
    }
    str(all.substr(start));
    cv_.notify_all();
    return 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(LanTest, DiscoverCommandPrintsEveryAcceptedAnnouncement) {
  auto a = Announcer(Site("site-A", "Site A"));
  a->StartAnnouncing();
  Lines lines;
  std::ostream out(&lines);
  std::stop_source stop;
  std::thread cmd([&] { Discover(out, stop.get_token()); });
  bool found = lines.WaitFor("Discovered:", seconds(15));
  stop.request_stop();
  cmd.join();
  ASSERT_TRUE(found);
  auto got = lines.Get();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], "Discovering Site Controllers (every 10s) ...");
  EXPECT_EQ(got[1], "Send discovery request ...");
  auto discovered = std::find_if(
      got.begin(), got.end(), [](const std::string& l) { return l.rfind("Discovered:", 0) == 0; });
  ASSERT_NE(discovered, got.end());
  std::string sctime = discovered->substr(discovered->find("1.2.3 ") + 6);
  sctime = sctime.substr(0, sctime.find(' '));
  EXPECT_EQ(*discovered,
            fmt::format("Discovered: 10.99.0.1:37443:  \tSite A, 1.2.3 {} 2.1", sctime));
  EXPECT_EQ(got.back(), "done");
}

}  // namespace
}  // namespace scdiscovery
