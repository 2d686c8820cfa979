// Core dumps: a dump streamed from a device through the listener into its upload (MB/s and
// the process's peak RSS), and many idle listeners (threads, RSS). Device and upload target
// are raw loopback sockets, so the figures are the collector's own; the upload goes over
// plain HTTP here (the bench's doer rewrites the scheme), TLS not included.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "metrics/corecollector/coordinator.h"
#include "metrics/corecollector/listener.h"

namespace {

using namespace std::chrono_literals;

// Drives a core dump listener against socket servers living in the same process. In the throughput
// case one server plays the device and streams a dump, the listener hands that stream to the
// uploader, and a second server counts the bytes that arrive. In the idle case the device server
// never answers, and a manager keeps many listeners waiting while thread count and resident memory
// are read from /proc/self/status. Servers, credentials, clients and clock are declared before the
// listeners that use them, so they are destroyed after them.
long Status(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// This is a high-water mark in KiB, so it can rise during a run but never fall.
long PeakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A loopback listening socket whose connections a handler serves, each on its own thread.
class RawServer {
 public:
  // The address leaves the port at zero, so the kernel picks a free one and getsockname reads it
  // back. The accept thread starts last, when the socket is listening and the port is known.
  explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1024);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Only the accept thread appends here, so no lock is needed until the destructor has
        // joined it. Finished threads stay in the list until then.
        conns_.emplace_back([this, c] {
          serve_(c);
          close(c);
        });
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, which then fails and ends its thread;
  // once that is joined the list can no longer grow, and the connection threads can be joined.
  // Each handler must end by itself, normally because its peer closes, or the destructor waits
  // forever.
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  int Port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1, port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// Reads the request head; returns what followed it.
std::string ReadHead(int c, std::string* head) {
  // A read may run past the head. If a 200-byte head arrives in a full 4096-byte read, the other
  // 3896 bytes are body and are returned, so a caller that counts the body must include them. An
  // empty result means either that nothing followed or that the connection ended early; in the
  // latter case head is left untouched.
  std::string buf;
  char tmp[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(c, tmp, sizeof tmp);
    if (n <= 0) return "";
    buf.append(tmp, n);
  }
  auto end = buf.find("\r\n\r\n") + 4;
  if (head) *head = buf.substr(0, end);
  return buf.substr(end);
}

// A write may accept only part of the data, so the view is advanced by what was taken until it is
// empty. An error ends the loop without a report, which shows up as a short count at the receiver.
void WriteAll(int c, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = write(c, d.data(), d.size());
    if (n <= 0) return;
    d.remove_prefix(n);
  }
}

// Passes streamed requests on to the device client as GETs. The buffered form fails on purpose, so
// a code path that used it would surface as an error. It keeps a reference, so the client must
// outlive it.
class Performer : public metrics::listener::RequestPerformer {
 public:
  explicit Performer(metrics::device::DeviceProxyClient& c) : c_(c) {}
  errors::Result<http::client::Response> Perform(std::stop_token, const std::string&,
                                                 const metrics::workunit::WorkUnit&,
                                                 const std::string&, const std::string&,
                                                 std::optional<std::string>,
                                                 std::chrono::milliseconds) override {
    return errors::Fail("not used");
  }
  errors::Result<http::client::Response> PerformStream(std::stop_token stop,
                                                       const metrics::workunit::WorkUnit& unit,
                                                       const std::string& url,
                                                       const http::client::Sink& sink) override {
    return c_.PerformStream(stop, "GET", unit, url, sink);
  }

 private:
  metrics::device::DeviceProxyClient& c_;
};

// Listens through the real device client; fixed metadata.
class Target : public metrics::listener::TargetAdapter {
 public:
  using TargetAdapter::TargetAdapter;
  errors::Result<std::map<std::string, std::string>> GetTargetMetaData(
      std::stop_token, const metrics::workunit::WorkUnit&) override {
    return std::map<std::string, std::string>{{"root.Properties.Firmware.Version", "11.1.9"}};
  }
};

struct NoEmit : metrics::servicemetrics::Emitter {
  void Emit(metrics::servicemetrics::Metric) override {}
};

metrics::workunit::WorkUnit UnitAt(int port, std::string serial) {
  metrics::workunit::Fields f;
  f.serialNumber = std::move(serial);
  f.address = fmt::format("127.0.0.1:{}", port);
  return metrics::workunit::WorkUnit(f);
}

void BM_DumpThroughput(benchmark::State& state) {
  // The argument is in MiB: 64 shifted left by 20 is 67,108,864 bytes.
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  http::client::GlobalInit();
  RawServer device([&](int c) {
    ReadHead(c, nullptr);
    WriteAll(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Disposition: "
                            "attachment; filename=core.tgz\r\nConnection: close\r\n\r\n",
                            size));
    std::string chunk(256 * 1024, 'c');
    // The length is cut on the final pass if size is no multiple of the chunk. With 64 MiB it is
    // exactly 256 chunks of 256 KiB, so nothing is cut.
    for (uint64_t sent = 0; sent < size; sent += chunk.size())
      WriteAll(c, std::string_view(chunk).substr(0, std::min<uint64_t>(chunk.size(), size - sent)));
  });
  std::atomic<uint64_t> received{0};
  RawServer upload([&](int c) {
    std::string head;
    std::string rest = ReadHead(c, &head);
    // Body bytes that came in with the head are counted first; otherwise the loop would wait for
    // bytes that have already been read.
    uint64_t got = rest.size();
    std::vector<char> buf(256 * 1024);
    while (got < size) {
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      got += n;
    }
    // Stored before the answer is sent, so the total is in place by the time the uploader sees the
    // response and Collect can return.
    received = got;
    WriteAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });

  // The supplier gives the same login for any serial, with an expiry one hour ahead, well past the
  // length of a run.
  metrics::device::DeviceCredentialsCache creds(
      [](const std::string&) -> errors::Result<metrics::device::DeviceCredentials> {
        return metrics::device::DeviceCredentials{"root", "pass",
                                                  std::chrono::system_clock::now() + 1h};
      });
  auto [doer, stream] = metrics::corecollector::Runtime::DeviceDoers();
  metrics::device::DeviceProxyClient proxy(doer, creds, {&http::client::ErrCanceled}, stream);
  Performer performer(proxy);
  Target target(performer);
  auto clock = metrics::corecollector::NewRealClock();
  metrics::corecollector::Limits limits;
  // Names the host used in the presigned URL below.
  limits.upload_allow_hosts = {"127.0.0.1"};
  http::client::Client cloud_client(http::client::Options{});
  metrics::corecollector::CoreUploader uploader(
      [&](std::stop_token, const metrics::corecollector::Metadata&)
          -> errors::Result<metrics::presigner::Presigner> {
        return metrics::presigner::Presigner{
            .cepUrl = fmt::format("https://127.0.0.1:{}/core?sig=x", upload.Port()),
            .SignedHeaders = {{"x-amz-date", "20261227T100000Z"}}};
      },
      [&](const http::client::Request& r) {
        auto plain = r;
        plain.url = "http" + r.url.substr(5);
        return cloud_client.Do(plain);
      },
      limits, *clock);
  NoEmit emit;
  // The callback moves the dump stream into the uploader, so the stream has a single consumer and
  // no copy of the dump is made here.
  metrics::corelistener::CoredumpListener listener(
      target, UnitAt(device.Port(), "BENCH1"), "serviceplatform-stable",
      [&](std::stop_token s, metrics::corecollector::DumpStream d,
          const metrics::corecollector::Metadata& m,
          const metrics::qellogger::Logger&) { return uploader.UploadCore(s, std::move(d), m); },
      emit, limits, *clock, nullptr);

  // Since the peak never falls, the 512 MiB run starts from whatever the 64 MiB run reached.
  // Compare before and after within one run.
  long rss_before = PeakRSSKiB();
  for (auto _ : state) {
    auto st = listener.Collect({});
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    state.PauseTiming();
    // A successful Collect does not show how much arrived, so the server's own count is compared
    // with the size, outside the timed section.
    if (received != size) state.SkipWithError("short upload");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_MiB_before"] = rss_before / 1024.0;
  state.counters["peak_rss_MiB_after"] = PeakRSSKiB() / 1024.0;
}
// Real time is used because much of the work happens on threads other than the benchmark's.
BENCHMARK(BM_DumpThroughput)
    ->Arg(64)
    ->Arg(512)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Measures the cost of waiting, not of transfer: the counters are taken while the long polls are
// held open, and the iteration time is of little interest.
void BM_IdleListeners(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  http::client::GlobalInit();
  // Counts request heads received and never goes down, so it tells when enough polls have reached
  // the device.
  std::atomic<int> connected{0};
  std::atomic<bool> done{false};
  RawServer device([&](int c) {
    ReadHead(c, nullptr);
    connected++;
    // Held open without an answer, as a device without a dump does.
    char b;
    // The read blocks until the listener side closes the connection, which returns 0 and lets the
    // thread end. The flag is looked at only between bytes.
    while (!done && read(c, &b, 1) > 0) {
    }
  });
  metrics::device::DeviceCredentialsCache creds(
      [](const std::string&) -> errors::Result<metrics::device::DeviceCredentials> {
        return metrics::device::DeviceCredentials{"root", "pass",
                                                  std::chrono::system_clock::now() + 1h};
      });
  auto [doer, stream] = metrics::corecollector::Runtime::DeviceDoers();
  metrics::device::DeviceProxyClient proxy(doer, creds, {&http::client::ErrCanceled}, stream);
  Performer performer(proxy);
  auto clock = metrics::corecollector::NewRealClock();
  metrics::corecollector::Limits limits;
  NoEmit emit;
  for (auto _ : state) {
    // Taken after the device's accept thread has started, so that thread is not charged to the
    // listeners.
    long threads_before = Status("Threads:"), rss_before = Status("VmRSS:");
    {
      // A listener is a series of turns on the manager's bounded pool.
      struct BenchListener final : metrics::listenmanager::ListenManager::Listener {
        BenchListener(Performer& p, const metrics::workunit::WorkUnit& u, NoEmit& e,
                      const metrics::corecollector::Limits& l, metrics::corecollector::Clock& c,
                      std::shared_ptr<const metrics::qellogger::Logger> log)
            : target(p),
              listener(
                  target, u, "env",
                  [](auto, auto, auto&, auto&) -> errors::Result<bool> { return true; }, e, l, c,
                  std::move(log)) {}
        std::optional<std::chrono::milliseconds> Turn(std::stop_token st) override {
          return listener.Turn(st);
        }
        void Stopped() override { listener.Stopped(); }
        // Declared before listener, which is constructed from it: members are initialised in this
        // order and destroyed in reverse.
        Target target;
        metrics::corelistener::CoredumpListener listener;
      };
      // The factory captures performer, emit, limits and clock by reference. They are declared
      // outside this block, so they outlive the manager and every listener it makes.
      metrics::listenmanager::ListenManager manager(
          [&](const metrics::workunit::WorkUnit& u,
              std::shared_ptr<const metrics::qellogger::Logger> log) {
            return std::make_unique<BenchListener>(performer, u, emit, limits, *clock,
                                                   std::move(log));
          },
          static_cast<size_t>(n), limits.listen_threads, *clock);
      // All units share one port and differ by serial, IDLE0000 to IDLE0047 for 48 of them.
      std::vector<metrics::workunit::WorkUnit> units;
      for (int i = 0; i < n; i++)
        units.push_back(UnitAt(device.Port(), fmt::format("IDLE{:04}", i)));
      manager.ListenOnDevices(units);
      // At most listen_threads long polls are held at a time; the others wait their turn.
      const int held = std::min(n, static_cast<int>(limits.listen_threads));
      while (connected < held) std::this_thread::sleep_for(10ms);
      // The raw device serves each held connection on a thread of the bench's own.
      state.counters["listener_threads"] = Status("Threads:") - threads_before - connected.load();
      // VmRSS is the current resident size in KiB, not the peak, so the difference belongs to this
      // block even after a larger earlier run.
      state.counters["rss_MiB_added"] = (Status("VmRSS:") - rss_before) / 1024.0;
      state.counters["listeners"] = static_cast<double>(manager.ActiveListeners());
    }  // stops and joins every listener
    // Set once the manager is gone and before the device's destructor joins its connection
    // threads. Neither this flag nor connected is reset, so the body suits the single iteration
    // registered below.
    done = true;
  }
}
BENCHMARK(BM_IdleListeners)
    ->Arg(48)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
