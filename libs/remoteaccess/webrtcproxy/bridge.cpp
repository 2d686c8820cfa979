#include "remoteaccess/webrtcproxy/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstring>
#include <deque>

#include "pkg/utils/settings.h"
#include "remoteaccess/log/log.h"

namespace webrtcproxy {

BridgeLimits BridgeLimitsFromEnv() {
  BridgeLimits l;
  l.inboundQueueBytes = static_cast<std::size_t>(utils::MustEnvVarInt(
      "TARN_SC_WEBRTC_CHANNEL_QUEUE_BYTES", static_cast<std::int64_t>(l.inboundQueueBytes), 65536));
  l.maxChannels =
      static_cast<int>(utils::MustEnvVarInt("TARN_SC_WEBRTC_MAX_CHANNELS", l.maxChannels, 1));
  return l;
}

errors::Result<std::string> GetUUID() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    try {
      thread_local boost::uuids::random_generator gen;
      return boost::uuids::to_string(gen());
    } catch (const std::exception& e) {
      if (attempt == 9) return errors::Failf("failed to generate unique id: {}", e.what());
    }
  }
  return errors::Fail("failed to generate unique id");
}

namespace {

// What the stack's threads hand the bridge thread; the network thread only appends.
struct Shared {
  std::mutex mu;
  std::deque<std::string> inbound;
  std::size_t queued = 0;
  bool overflow = false, closed = false, open = false, low = false;
  int wake = -1;  // eventfd
  ~Shared() {
    if (wake >= 0) ::close(wake);
  }

  void Wake() {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

errors::Result<int> Dial(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return errors::Failf("bad address {}", address);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    return errors::Failf("bad address {}", address);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Failf("socket: {}", std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return errors::Failf("dial tcp {}: connect: {}", address, std::strerror(e));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// joinConns: both directions on one thread until either side ends or the session ends; the
// bytes moved both ways.
std::int64_t Join(std::stop_token own, std::stop_token session, const std::string& label, int fd,
                  DataChannel& dc, Shared& sh, const BridgeLimits& lim) {
  ralog::Debugf("{} joining local and remote conn", label);
  std::stop_callback wake_own(own, [&] { sh.Wake(); });
  std::stop_callback wake_session(session, [&] { sh.Wake(); });
  std::int64_t total = 0;
  std::string out_err, in_err;
  std::string buf(lim.copyBufferBytes, '\0');
  std::string pending;  // taken from the queue, not yet written to the API
  std::size_t pending_off = 0;
  bool blocked = false, tcp_eof = false;
  for (;;) {
    if (own.stop_requested() || session.stop_requested()) break;
    bool open, closed, overflow, low;
    {
      std::lock_guard l(sh.mu);
      open = sh.open;
      closed = sh.closed;
      overflow = sh.overflow;
      low = sh.low;
      sh.low = false;
      if (pending_off == pending.size() && !sh.inbound.empty()) {
        pending = std::move(sh.inbound.front());
        sh.inbound.pop_front();
        sh.queued -= pending.size();
        pending_off = 0;
      }
    }
    if (overflow) {
      in_err = "inbound queue full, closing the channel";
      break;
    }
    const bool have_pending = pending_off < pending.size();
    if (closed && !have_pending) break;  // the peer closed the channel and all was delivered
    if (blocked && (low || closed || dc.BufferedAmount() <= lim.lowWaterBytes)) {
      blocked = false;
      ralog::Infof("start write again");
    }
    pollfd p[2] = {{sh.wake, POLLIN, 0}, {fd, 0, 0}};
    if (open && !closed && !blocked && !tcp_eof) p[1].events |= POLLIN;
    if (have_pending) p[1].events |= POLLOUT;
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      out_err = std::strerror(errno);
      break;
    }
    if (p[0].revents & POLLIN) {
      std::uint64_t n;
      (void)!::read(sh.wake, &n, sizeof n);
    }
    if (p[1].revents & (POLLERR | POLLHUP) && !(p[1].revents & POLLIN)) {
      if (!have_pending) break;
    }
    if (p[1].revents & POLLOUT && have_pending) {
      ssize_t n =
          ::send(fd, pending.data() + pending_off, pending.size() - pending_off, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        in_err = std::strerror(errno);
        break;
      }
      if (n > 0) {
        pending_off += static_cast<std::size_t>(n);
        total += n;
        if (pending_off == pending.size()) {
          pending.clear();
          pending.shrink_to_fit();
          pending_off = 0;
        }
      }
    }
    if (p[1].revents & POLLIN) {
      if (dc.BufferedAmount() > lim.highWaterBytes) {
        ralog::Infof("block");
        blocked = true;
        continue;
      }
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n == 0) {
        tcp_eof = true;
        break;  // the API closed its connection
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        out_err = std::strerror(errno);
        break;
      }
      if (auto st = dc.Send(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
        out_err = st.error().Message();
        break;
      }
      total += n;
    }
  }
  if (!out_err.empty()) ralog::Warnf("{} err: {}", label, out_err);
  if (!in_err.empty()) ralog::Warnf("{} err: {}", label, in_err);
  return total;
}

}  // namespace

Bridges::Bridges(BridgeLimits limits) : limits_(limits) {}

Bridges::~Bridges() { Stop(); }

void Bridges::Stop() {
  std::list<Entry> threads;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  for (auto& e : threads) e.thread.request_stop();
  threads.clear();  // joins
}

void Bridges::Reap() {
  std::list<Entry> done;
  {
    std::lock_guard l(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load()) done.splice(done.end(), threads_, it);
      it = next;
    }
  }
  done.clear();
}

errors::Status Bridges::ProxyLocalConn(const BridgeTarget& target,
                                       std::shared_ptr<DataChannel> dc) {
  const std::string label = dc->Label();
  ralog::Debugf("{} new proxy datachannel, wrapping channel", label);
  Reap();
  if (target.channels->fetch_add(1) >= limits_.maxChannels) {
    target.channels->fetch_sub(1);
    dc->Close();
    ralog::Warnf("{}: the session has {} bridged channels, closing this one", label,
                 limits_.maxChannels);
    return errors::Failf("too many data channels ({})", limits_.maxChannels);
  }
  ralog::Debugf("{} wrapping data channel", label);
  auto sh = std::make_shared<Shared>();
  sh->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sh->open = dc->IsOpen();
  const std::size_t cap = limits_.inboundQueueBytes;
  // Runs on the stack's network thread: queue and return, never wait.
  dc->OnMessage([sh, cap](std::string_view bytes) {
    {
      std::lock_guard l(sh->mu);
      if (sh->overflow || sh->closed) return;
      if (sh->queued + bytes.size() > cap) {
        sh->overflow = true;
      } else {
        sh->inbound.emplace_back(bytes);
        sh->queued += bytes.size();
      }
    }
    sh->Wake();
  });
  dc->OnOpen([sh, label] {
    ralog::Debugf("{} data channel open", label);
    {
      std::lock_guard l(sh->mu);
      sh->open = true;
    }
    sh->Wake();
  });
  dc->OnClose([sh] {
    {
      std::lock_guard l(sh->mu);
      sh->closed = true;
    }
    sh->Wake();
  });
  dc->OnBufferedAmountLow([sh] {
    {
      std::lock_guard l(sh->mu);
      sh->low = true;
    }
    sh->Wake();
  });
  dc->SetBufferedAmountLowThreshold(limits_.lowWaterBytes);
  if (dc->IsOpen()) {
    std::lock_guard l(sh->mu);
    sh->open = true;
  }

  ralog::Debugf("{} opening local conn", label);
  auto fd = Dial(target.localAddress);
  auto release = [sh, dc, channels = target.channels] {
    dc->OnMessage(nullptr);
    dc->OnOpen(nullptr);
    dc->OnClose(nullptr);
    dc->OnBufferedAmountLow(nullptr);
    dc->Close();
    channels->fetch_sub(1);
  };
  if (!fd) {
    ralog::Warnf("Could not dial, {}", fd.error());
    release();
    return errors::Fail(fd.error());
  }
  std::lock_guard l(mu_);
  if (stopped_) {
    ::close(*fd);
    release();
    return errors::Fail("the bridges are stopped");
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++live_;
  threads_.push_back(Entry{std::jthread([this, sh, dc, label, sock = *fd, target, done, release,
                                         lim = limits_](std::stop_token own) {
                             std::int64_t n = Join(own, target.session, label, sock, *dc, *sh, lim);
                             ::close(sock);
                             if (target.collector) target.collector->CollectBytes(n);
                             release();
                             --live_;
                             done->store(true);
                           }),
                           done});
  return {};
}

errors::Status CreateDataChannel(Bridges& bridges, const BridgeTarget& target, PeerConnection& pc) {
  auto id = GetUUID();
  if (!id) return errors::Wrap(id.error(), "failed to create data channel");
  ralog::Debugf("{} new connection, joining local and remote", *id);
  auto dc = pc.CreateDataChannel(*id);
  if (!dc) return errors::Wrap(dc.error(), "failed to create data channel");
  return bridges.ProxyLocalConn(target, *dc);
}

std::function<void(std::shared_ptr<DataChannel>)> GenDataChannelProxyCb(Bridges& bridges,
                                                                        BridgeTarget target) {
  return [&bridges, target = std::move(target)](std::shared_ptr<DataChannel> dc) {
    if (auto st = bridges.ProxyLocalConn(target, std::move(dc)); !st)
      ralog::Warnf("Failed to proxy local addr: {}", st.error());
  };
}

}  // namespace webrtcproxy
