/*
 * Runs many simulated devices in one process on shared server threads. Each device has its own
 * loopback port, and a second one for HTTPS; a single relay thread accepts on all of them and
 * copies bytes to and from one plain and one TLS backend server. The backend finds the device by
 * the port in the Host header, which the relay passes on untouched. Start builds devices and
 * listeners first, then the servers, and the relay thread last; the destructor takes them down in
 * an order that keeps the raw device pointers valid.
 */
#include "testing/simdevice/fleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "http/server.h"
#include "testing/certs/certs.h"
#include "testing/simdevice/impl.h"
#include "testing/simdevice/reframe.h"

namespace simdevice {

// Pads the index to six hex digits: 10 gives ACCC8E00000A.
std::string FleetSerial(std::size_t i) { return fmt::format("ACCC8E{:06X}", i); }

namespace {

// The port stays 0, so the system picks a free one and PortOf reads it back. Non-blocking, because
// Accept keeps calling accept4 until it fails. Returns -1 on failure, with no descriptor left
// open.
int Listen127() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Room for every device's listener and its connections.
void RaiseFileLimit() {
  // Lifts the soft limit to the hard one, which needs no privilege. A failure is ignored, and the
  // fleet then runs with the old limit.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

struct Fleet::Backend {
  // Filled by Start before a server exists and only read afterwards, so the worker threads need no
  // lock. The devices own what it points to and must outlive the servers.
  std::map<uint16_t, SimDevice::Impl*> byPort;  // HTTP and HTTPS ports
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Server> tlsServer;  // when some device serves HTTPS

  http::Response Serve(http::Request& req) {
    std::string host = req.headers.Get("Host");
    auto colon = host.rfind(':');
    uint16_t port = 0;
    if (colon != std::string::npos)
      port = static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1));
    auto it = byPort.find(port);
    if (it == byPort.end()) return Text(404, "no such device\n");
    return it->second->Serve(req);
  }
};

// One thread: accepts on every device port and relays bytes to the backend and back.
struct Fleet::Relay {
  struct Listener {
    int fd = -1;
    SimDevice::Impl* device = nullptr;
    bool tls = false;  // relayed to the TLS backend, never reframed
  };
  struct Conn;
  // What epoll hands back for a connection's socket: it leads to the connection and tells which
  // end had the event.
  struct Side {
    Conn* conn;
    int index;  // 0 client, 1 backend
  };
  struct Conn {
    int fd[2] = {-1, -1};
    std::string pending[2];  // bytes waiting to be written to fd[i]
    // Set when nothing more is to be read from fd[i], whether the peer ended or the reframer
    // declared the answer finished.
    bool eof[2] = {false, false};
    Side sides[2];
    // The sockets are closed but the object lives on until the batch ends, as later events in it
    // may still point to its sides.
    bool closed = false;
    std::optional<Reframer> reframer;  // on the answers, when the device breaks their framing
  };

  uint16_t backendPort = 0;
  uint16_t backendTLSPort = 0;
  int ep = -1;
  std::vector<Listener> listeners;
  std::vector<std::unique_ptr<Conn>> conns;  // closed ones dropped after each batch
  std::atomic<bool> stop{false};
  std::thread thread;

  // The thread is joined before any descriptor is closed, since it uses them all. The epoll
  // descriptor goes last because CloseConn still needs it.
  ~Relay() {
    stop = true;
    if (thread.joinable()) thread.join();
    for (auto& c : conns) CloseConn(*c);
    for (auto& l : listeners) ::close(l.fd);
    if (ep >= 0) ::close(ep);
  }

  // Asks for EPOLLOUT only while bytes wait: a socket is writable most of the time, and the
  // level-triggered event would otherwise fire without end.
  void Watch(Conn& c, int i) {
    epoll_event ev{};
    ev.events =
        EPOLLIN | EPOLLRDHUP | (c.pending[i].empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    ev.data.ptr = &c.sides[i];
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd[i], &ev);
  }

  void CloseConn(Conn& c) {
    // Several paths can close the same connection; the flag keeps a descriptor number, perhaps
    // reused by then, from being closed twice.
    if (c.closed) return;
    c.closed = true;
    for (int fd : c.fd) {
      if (fd >= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
      }
    }
  }

  void Accept(Listener& l) {
    while (true) {
      int client = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
      bool offline, reframe;
      {
        // Both settings are read once under the device's lock, which is dropped before connecting.
        // A later change to reframing affects new connections only.
        std::lock_guard g(l.device->mu);
        offline = l.device->offline;
        reframe = !l.tls && l.device->ReframesLocked();
      }
      if (offline) {
        linger lg{1, 0};  // a reset: nothing answers at this address
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(client);
        continue;
      }
      // Left blocking so that connect finishes here, then switched to non-blocking before the
      // relay loop uses it.
      int back = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(l.tls ? backendTLSPort : backendPort);
      if (back < 0 || ::connect(back, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (back >= 0) ::close(back);
        ::close(client);
        continue;
      }
      ::fcntl(back, F_SETFL, ::fcntl(back, F_GETFL) | O_NONBLOCK);
      // Passes small pieces on at once, without holding them back to be merged.
      int one = 1;
      ::setsockopt(back, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd[0] = client;
      c->fd[1] = back;
      if (reframe) c->reframer.emplace();
      for (int i = 0; i < 2; ++i) {
        c->sides[i] = Side{c.get(), i};
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = &c->sides[i];
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd[i], &ev);
      }
      // Moves only the pointer: the Conn stays where it is, so the side addresses given to epoll
      // above remain valid.
      conns.push_back(std::move(c));
    }
  }

  // Writes what is pending for side i; false on a write failure.
  bool Flush(Conn& c, int i) {
    auto& p = c.pending[i];
    while (!p.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end
      // the process. A full socket buffer leaves the rest pending, and Watch then asks for
      // EPOLLOUT.
      ssize_t n = ::send(c.fd[i], p.data(), p.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      p.erase(0, static_cast<size_t>(n));
    }
    // The other side has ended and everything it sent is through: pass the end on.
    if (p.empty() && c.eof[1 - i]) ::shutdown(c.fd[i], SHUT_WR);
    return true;
  }

  void OnEvent(Side& s, uint32_t events) {
    Conn& c = *s.conn;
    // An earlier event in the same batch may have closed this connection.
    if (c.closed) return;
    int i = s.index, o = 1 - s.index;
    if (events & EPOLLOUT) {
      if (!Flush(c, i)) return CloseConn(c);
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buf[16384];
      // Reads until the socket is empty or ended and queues the bytes for the other side, which is
      // flushed right after instead of in another round.
      while (!c.eof[i]) {
        ssize_t n = ::recv(c.fd[i], buf, sizeof buf, 0);
        if (n > 0) {
          // Only what the backend sends is rewritten; requests pass through as they came.
          if (i == 1 && c.reframer) {
            c.pending[o] += c.reframer->Feed(std::string_view(buf, static_cast<size_t>(n)));
            // The rewritten answer ends the exchange: the backend is done for the client.
            if (c.reframer->Ended()) c.eof[i] = true;
            continue;
          }
          c.pending[o].append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) {
          c.eof[i] = true;
          break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return CloseConn(c);
      }
      if (!Flush(c, o)) return CloseConn(c);
    }
    // Both ends are finished and everything has been delivered.
    if (c.eof[0] && c.eof[1] && c.pending[0].empty() && c.pending[1].empty()) return CloseConn(c);
    // One side gone and the other has nothing left to say to it: the exchange is over.
    if ((c.eof[0] || c.eof[1]) && (events & (EPOLLHUP | EPOLLERR))) return CloseConn(c);
    // Both are set again, because reading from one side can leave bytes pending on the other.
    Watch(c, 0);
    Watch(c, 1);
  }

  void Run() {
    std::vector<epoll_event> evs(256);
    while (!stop) {
      // The 50 ms timeout bounds how long an idle relay takes to notice stop. On an error n is -1
      // and the loop below does nothing.
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      for (int k = 0; k < n; ++k) {
        void* ptr = evs[k].data.ptr;
        auto* lp = static_cast<Listener*>(ptr);
        // The pointer is either a Listener or a Side, told apart by whether it lies inside the
        // listeners array. This holds only while that array is never reallocated, hence the
        // reserve in Start.
        if (lp >= listeners.data() && lp < listeners.data() + listeners.size()) {
          Accept(*lp);
        } else {
          OnEvent(*static_cast<Side*>(ptr), evs[k].events);
        }
      }
      // Freed only now, when no event of this batch can refer to them any more.
      std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->closed; });
    }
  }
};

// On any error the half-built fleet is destroyed on return, which closes the listeners opened so
// far. The relay thread is then not yet running, and the joinable test allows for that.
errors::Result<std::unique_ptr<Fleet>> Fleet::Start(FleetOptions options) {
  RaiseFileLimit();
  std::unique_ptr<Fleet> f(new Fleet());
  f->backend_ = std::make_unique<Backend>();
  f->relay_ = std::make_unique<Relay>();
  auto& relay = *f->relay_;
  relay.ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (relay.ep < 0) return errors::Fail("simdevice fleet: epoll_create1 failed");
  relay.listeners.reserve(2 * options.count);  // never moved: epoll holds their addresses
  bool anyTLS = false;
  for (std::size_t i = 0; i < options.count; ++i) {
    Options o = options.device ? options.device(i) : Options{};
    // A serial is filled in only for default devices; with a callback, its options are used as
    // they are.
    if (!options.device) o.serial = FleetSerial(i);
    auto impl = NewDeviceState(o);
    int fd = Listen127();
    if (fd < 0) return errors::Failf("simdevice fleet: could not listen for device {}", i);
    impl->fleet_port = PortOf(fd);
    SimDevice::Impl* raw = impl.get();
    f->backend_->byPort[impl->fleet_port] = raw;
    relay.listeners.push_back(Relay::Listener{fd, raw, false});
    if (o.https) {
      int tfd = Listen127();
      if (tfd < 0) return errors::Failf("simdevice fleet: could not listen for device {}", i);
      impl->fleet_https_port = PortOf(tfd);
      f->backend_->byPort[impl->fleet_https_port] = raw;
      relay.listeners.push_back(Relay::Listener{tfd, raw, true});
      impl->params["root.HTTPS.Enabled"] = "yes";
      impl->params["root.HTTPS.Port"] = std::to_string(impl->fleet_https_port);
      // Copied again after the HTTPS values are set, so that the initial set holds them too.
      impl->initial_params = impl->params;
      anyTLS = true;
    }
    f->devices_.push_back(std::unique_ptr<SimDevice>(new SimDevice(std::move(impl))));
  }
  for (auto& l : relay.listeners) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &l;
    ::epoll_ctl(relay.ep, EPOLL_CTL_ADD, l.fd, &ev);
  }

  http::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  so.limits.io_threads = options.io_threads;
  so.limits.worker_threads = options.worker_threads;
  so.limits.max_queued_requests = 1u << 16;
  so.limits.max_connections = 1u << 16;
  so.limits.max_connections_per_address = 1u << 16;
  // Captured as a plain pointer to the heap object, which stays put when the fleet's own pointer
  // is handed to the caller.
  Backend* backend = f->backend_.get();
  auto server =
      http::Server::Listen(so, [backend](http::Request& req) { return backend->Serve(req); });
  if (!server) return tl::unexpected(server.error());
  backend->server = std::move(*server);
  relay.backendPort = backend->server->Port();
  if (anyTLS) {
    // Self-signed, as a device's factory certificate: nothing vouches for it.
    auto key = certs::GenerateKey(certs::KeyType::kRSA2048);
    if (!key) return tl::unexpected(key.error());
    certs::CertSpec spec;
    spec.subject.common_name = "127.0.0.1";
    spec.ip_addresses = {"127.0.0.1"};
    auto cert = certs::SelfSign(*key, spec);
    if (!cert) return tl::unexpected(cert.error());
    so.tls = http::TLSConfig{};
    so.tls->certificate_pem = *cert;
    so.tls->private_key_pem = *key;
    // Uses the same options with TLS added; the port is still 0, so this server gets one of its
    // own.
    auto tls =
        http::Server::Listen(so, [backend](http::Request& req) { return backend->Serve(req); });
    if (!tls) return tl::unexpected(tls.error());
    backend->tlsServer = std::move(*tls);
    relay.backendTLSPort = backend->tlsServer->Port();
    for (auto& d : f->devices_)
      if (d->impl_->fleet_https_port != 0) d->impl_->cert_pem = *cert;
  }
  // Started last, once both backend ports are known. Clients connecting earlier wait in the listen
  // backlog.
  relay.thread = std::thread([&relay] { relay.Run(); });
  return f;
}

Fleet::~Fleet() {
  // Wakes handlers still waiting, such as a held core dump poll, so that the servers can finish.
  // The flag is set under the lock so that a handler about to wait cannot miss it.
  for (auto& d : devices_) {
    std::lock_guard l(d->impl_->mu);
    d->impl_->stopping = true;
    d->impl_->cv.notify_all();
  }
  // The relay goes first, so no new connection reaches the servers. They must be gone before the
  // devices, because the backend's map points into those.
  relay_.reset();
  if (backend_ && backend_->server) backend_->server->Shutdown(std::chrono::seconds(5));
  if (backend_ && backend_->tlsServer) backend_->tlsServer->Shutdown(std::chrono::seconds(5));
  backend_.reset();
  devices_.clear();
}

}  // namespace simdevice
