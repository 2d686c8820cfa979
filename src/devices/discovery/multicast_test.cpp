// One socket loop per discovery run: every multicast socket of the run served on the calling
// thread, each on its own schedule, a stop ending it at once; and both sources on that loop
// against simulated devices. Private network namespace (loopback with 10.99.0.1/24).
#include "devices/discovery/multicast.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "devices/discovery/bonjour/bonjour.h"
#include "devices/discovery/common/listen.h"
#include "devices/discovery/ssdp/ssdp.h"
#include "pkg/network/interfaces.h"
#include "pkg/network/ports.h"
#include "pkg/network/socket.h"
#include "testing/gate/gate.h"
#include "testing/logcapture/logcapture.h"
#include "testing/netns/fixture.h"
#include "testing/simdevice/lan.h"
#include "testing/simdevice/simdevice.h"
#include "testing/threadcount/threadcount.h"

namespace discovery {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class SocketLoopTest : public netns::NetnsTest {};

std::unique_ptr<network::DiscoverySocket> Open(const std::string& group, const std::string& local,
                                               int port) {
  auto s = network::NewDiscoverySocket(group, local, port);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

std::string Text(const network::DiscoverySocket::Datagram& d) {
  return std::string(d.Data.data(), d.Data.size());
}

// Several interfaces' worth of sockets (a unicast and a group socket per address, as mDNS
// opens them); each socket's probe sends a datagram to the socket itself, the last one to
// arrive ends the run. No thread may appear: probes and handlers all run on the caller's.
TEST_F(SocketLoopTest, EverySocketOfTheRunIsServedOnTheCallingThread) {
  const std::vector<std::string> locals = {"10.99.0.1", "127.0.0.1", "127.0.0.1"};
  auto sender = Open("", "", 0);
  ASSERT_TRUE(sender);
  struct Target {
    std::unique_ptr<network::DiscoverySocket> sock;
    std::string address;
  };
  std::vector<Target> targets;
  for (const auto& local : locals) {
    targets.push_back({Open(local, local, network::GetFreeUDPV4Port()), local});
    targets.push_back({Open("224.0.0.251", local, network::GetFreeUDPV4Port()), "224.0.0.251"});
  }
  for (const auto& t : targets) ASSERT_TRUE(t.sock);

  const auto caller = std::this_thread::get_id();
  std::stop_source stop;
  std::vector<int> got(targets.size(), 0);
  std::size_t reached = 0;
  bool elsewhere = false;
  int most_threads = 0;
  common::SocketLoop loop;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string text = "datagram " + std::to_string(i);
    network::DiscoverySocket& s = *targets[i].sock;
    std::vector<common::SocketLoop::Probe> probes{[&, i, text] {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      ASSERT_TRUE(sender->Write(targets[i].address, s.LocalPort(), text));
    }};
    loop.Add(s, common::Timing{milliseconds(10), std::chrono::seconds(60)}, std::move(probes),
             [&, i, text](const network::DiscoverySocket::Datagram& d) {
               elsewhere = elsewhere || std::this_thread::get_id() != caller;
               most_threads = std::max(most_threads, testing_support::ProcessThreads());
               if (Text(d) != text || got[i]++ > 0) return;
               if (++reached == targets.size()) stop.request_stop();
             });
  }
  ASSERT_EQ(loop.Size(), 6u);
  const int threads_before = testing_support::ProcessThreads();
  const auto start = Clock::now();
  loop.Run(stop.get_token());

  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // the stop, not the 60 s windows
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_GE(got[i], 1) << "socket " << i;
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(most_threads, threads_before);
  for (const auto& t : targets) {
    auto w = t.sock->Write(t.address, t.sock->LocalPort(), "late");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(network::ErrClosed));  // the loop closed it
  }
}

// Sockets with different schedules on one loop: each probe goes out not before its own time,
// probes not due within the window stay unsent, and the loop lasts the window.
TEST_F(SocketLoopTest, EachSocketKeepsItsOwnProbeSchedule) {
  struct Schedule {
    common::Timing timing;
    std::size_t probes;
    std::size_t at_most;  // due within the window
  };
  const std::vector<Schedule> schedules = {
      {{milliseconds(10), milliseconds(1000)}, 5, 5},
      {{milliseconds(100), milliseconds(1000)}, 100, 10},
      {{milliseconds(40), milliseconds(1000)}, 3, 3},
  };
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  std::vector<std::vector<Clock::duration>> sent(schedules.size());
  std::vector<std::unique_ptr<network::DiscoverySocket>> socks;
  common::SocketLoop loop;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    socks.push_back(Open("224.0.0.251", "10.99.0.1", network::GetFreeUDPV4Port()));
    ASSERT_TRUE(socks.back());
    std::vector<common::SocketLoop::Probe> probes(schedules[i].probes, [&, i] {
      sent[i].push_back(Clock::now() - start);
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
    });
    loop.Add(std::move(socks.back()), schedules[i].timing, std::move(probes), [](const auto&) {});
  }
  loop.Run();

  EXPECT_GE(Clock::now() - start, milliseconds(1000));
  EXPECT_FALSE(elsewhere);
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    SCOPED_TRACE("schedule " + std::to_string(i));
    ASSERT_FALSE(sent[i].empty());
    EXPECT_LE(sent[i].size(), schedules[i].at_most);
    for (std::size_t k = 0; k < sent[i].size(); ++k) {
      EXPECT_GE(sent[i][k], schedules[i].timing.interval * static_cast<int>(k + 1))
          << "probe " << k;
    }
  }
  // Few probes early in a long window: all of them.
  EXPECT_EQ(sent[0].size(), 5u);
  EXPECT_EQ(sent[2].size(), 3u);
}

// Nothing due for a minute, so the loop sits in poll(): a stop from another thread ends it at
// once and no handler runs afterwards.
TEST_F(SocketLoopTest, AStopFromAnotherThreadEndsTheWaitAtOnce) {
  testing_support::LogCapture logs;
  auto a = Open("10.99.0.1", "10.99.0.1", network::GetFreeUDPV4Port());
  auto b = Open("224.0.0.251", "10.99.0.1", network::GetFreeUDPV4Port());
  auto sender = Open("", "", 0);
  ASSERT_TRUE(a && b && sender);
  const int port = a->LocalPort();
  std::stop_source stop;
  std::promise<void> first;
  int handled = 0;
  common::SocketLoop loop;
  loop.Add(std::move(a), common::Timing{milliseconds(500), std::chrono::seconds(60)}, {},
           [&](const auto&) {
             if (++handled == 1) first.set_value();
           });
  loop.Add(std::move(b), common::Timing{milliseconds(500), std::chrono::seconds(60)}, {},
           [](const auto&) {});
  std::jthread stopper([&] {
    ASSERT_TRUE(sender->Write("10.99.0.1", port, "running?"));
    first.get_future().wait_for(std::chrono::seconds(30));
    stop.request_stop();
  });
  const auto start = Clock::now();
  loop.Run(stop.get_token());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  stopper.join();
  EXPECT_EQ(handled, 1);
  std::size_t canceled = 0;
  for (const auto& m : logs.Messages(logger::LogLevel::kDebug)) {
    canceled += m == "context canceled from the outside";
  }
  EXPECT_EQ(canceled, 2u);  // once per socket, as when each had a thread
}

// A simulated device, started with its LAN face.
struct Sim {
  std::unique_ptr<simdevice::SimDevice> device;
  std::unique_ptr<simdevice::LanFace> lan;
};

Sim StartSim(const std::string& serial, const std::string& address) {
  Sim s;
  simdevice::Options o;
  o.serial = serial;
  auto d = simdevice::SimDevice::Start(o);
  EXPECT_TRUE(d) << d.error().Message();
  if (!d) return s;
  s.device = std::move(*d);
  simdevice::LanOptions lan;
  lan.address = address;
  auto f = simdevice::LanFace::Start(*s.device, lan);
  EXPECT_TRUE(f) << f.error().Message();
  if (f) s.lan = std::move(*f);
  return s;
}

const common::Timing kFast{milliseconds(50), milliseconds(900)};

class MulticastTest : public netns::NetnsTest {};

// Three devices answering mDNS and SSDP, each on an address of its own.
void StartThreeSims(std::vector<Sim>& sims) {
  for (const auto& [serial, ip] :
       {std::pair{"ACCC8E0000A1", "10.99.0.10"}, std::pair{"ACCC8E0000B2", "10.99.0.20"},
        std::pair{"ACCC8E0000C3", "10.99.0.30"}}) {
    sims.push_back(StartSim(serial, ip));
    ASSERT_TRUE(sims.back().lan);
  }
}

// Both sources over several local addresses on one loop: mDNS hits come from the caller's
// thread, SSDP's from at most the run's few fetch threads.
TEST_F(MulticastTest, BothSourcesRunOnTheCallersThreadAndAFewFetchThreads) {
  std::vector<Sim> sims;
  ASSERT_NO_FATAL_FAILURE(StartThreeSims(sims));
  std::vector<std::string> locals = network::LocalAddresses();
  locals.push_back("10.99.0.1");  // one more interface's worth of sockets
  std::mutex mu;
  std::map<std::string, std::set<std::string>> protocols;  // by serial
  std::set<std::thread::id> mdns_threads, ssdp_threads;
  common::Limits limits;
  limits.description_tasks = 2;
  auto s = DiscoverMulticast(
      [&](const common::DiscoveredDevice& d) {
        std::lock_guard l(mu);
        protocols[d.Serial].insert(d.Protocol);
        (d.Protocol == "Bonjour" ? mdns_threads : ssdp_threads).insert(std::this_thread::get_id());
      },
      locals, kFast, kFast, limits);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(protocols.size(), 3u);
  for (const auto& [serial, seen] : protocols) {
    EXPECT_EQ(seen, (std::set<std::string>{"Bonjour", "SSDP"})) << serial;
  }
  EXPECT_EQ(mdns_threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_LE(ssdp_threads.size(), 2u);
  EXPECT_FALSE(ssdp_threads.count(std::this_thread::get_id()));
}

// One fetch thread held by the first hit and room for one answer more: the other answers are
// dropped with a line, not queued without end; the held and the queued one still report.
TEST_F(MulticastTest, AnswersBeyondTheFetchQueueAreDropped) {
  testing_support::LogCapture logs;
  std::vector<Sim> sims;
  ASSERT_NO_FATAL_FAILURE(StartThreeSims(sims));
  common::Limits limits;
  limits.description_tasks = 1;
  limits.description_queue = 1;
  testing_support::Gate held;
  std::mutex mu;
  int hits = 0;
  {
    ssdp::Search search(
        [&](const common::DiscoveredDevice&) {
          {
            std::lock_guard l(mu);
            ++hits;
          }
          held.Pass();  // holds the only fetch thread until the window has closed
        },
        limits);
    testing_support::OpenAtEnd open_at_end{held};  // before the search waits for its fetches
    common::SocketLoop loop;
    ASSERT_TRUE(search.Open(loop, {"10.99.0.1"}, kFast));
    loop.Run();
    held.Open();
    search.Wait();
  }
  // The held fetch, and the queued one unless the answers all came before the thread took
  // the first.
  EXPECT_GE(hits, 1);
  EXPECT_LE(hits, 2);
  int fetches = 0;
  for (const auto& sim : sims) fetches += sim.lan->DescriptionFetches();
  EXPECT_LE(fetches, 2);
  EXPECT_TRUE(
      logs.Contains(logger::LogLevel::kDebug,
                    "Search. Too many answers wait for their description, dropped the one from "));
}

}  // namespace
}  // namespace discovery
