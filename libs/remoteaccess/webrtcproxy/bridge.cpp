/*
 * Carries bytes between a data channel and a TCP connection without a thread per channel.
 * ProxyLocalConn takes a slot in the session's count, dials on the caller's thread, lists a Conn
 * in the Loop and starts it; after that the channel's handlers and the socket's completions drive
 * small steps on the Conn's strand. Pump and Written move messages towards the API, Read and Got
 * move bytes towards the channel. Both paths finish in End, which gives the slot back and takes
 * the Conn off the list that Bridges::Stop waits on.
 */
#include "remoteaccess/webrtcproxy/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/utils/settings.h"
#include "remoteaccess/log/log.h"

namespace webrtcproxy {

// The copy buffer and the two water marks are not read from the environment and keep the struct's
// values.
BridgeLimits BridgeLimitsFromEnv() {
  BridgeLimits l;
  l.inboundQueueBytes = static_cast<std::size_t>(utils::MustEnvVarInt(
      "TARN_SC_WEBRTC_CHANNEL_QUEUE_BYTES", static_cast<std::int64_t>(l.inboundQueueBytes), 65536));
  l.maxChannels =
      static_cast<int>(utils::MustEnvVarInt("TARN_SC_WEBRTC_MAX_CHANNELS", l.maxChannels, 1));
  l.threads = static_cast<int>(utils::MustEnvVarInt("TARN_SC_WEBRTC_BRIDGE_THREADS", l.threads, 1));
  l.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      utils::MustEnvVarTime("TARN_SC_WEBRTC_CONNECT_TIMEOUT", l.connectTimeout));
  return l;
}

errors::Result<std::string> GetUUID() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    try {
      // One generator per thread, so concurrent callers share no state. If its construction
      // throws, the next attempt constructs it again.
      thread_local boost::uuids::random_generator gen;
      return boost::uuids::to_string(gen());
    } catch (const std::exception& e) {
      if (attempt == 9) return errors::Failf("failed to generate unique id: {}", e.what());
    }
  }
  return errors::Fail("failed to generate unique id");
}

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

errors::Result<int> Dial(const std::string& address, std::chrono::milliseconds timeout) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return errors::Failf("bad address {}", address);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    return errors::Failf("bad address {}", address);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::Failf("socket: {}", std::strerror(errno));
  int e = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    e = errno;
    // The socket is non-blocking so that poll can bound the wait; EINPROGRESS means the connection
    // is still being made.
    if (e == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      } while (n < 0 && errno == EINTR);
      // A ready socket says just that the attempt is over. SO_ERROR gives the outcome and
      // overwrites the EINPROGRESS in e, with 0 for a connection made.
      socklen_t len = sizeof e;
      if (n == 0)
        e = ETIMEDOUT;
      else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0)
        e = errno;
    }
  }
  if (e != 0) {
    ::close(fd);
    return errors::Failf("dial tcp {}: connect: {}", address, std::strerror(e));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // as a blocking connect leaves it
  // Small writes leave at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// What all bridges share. mu guards stopped and live, and cv is notified when a Conn leaves live.
// io stands before work and threads because both use it.
struct Bridges::Loop {
  explicit Loop(int n) : work(asio::make_work_guard(io)) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  asio::io_context io;
  // Keeps io.run() from returning while no bridge has work; Bridges::Stop resets it to let the
  // threads finish.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::jthread> threads;

  class Conn;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::list<std::shared_ptr<Conn>> live;
  // Follows the size of live, so that Live() can read it without taking mu.
  std::atomic<int> count{0};
};

// joinConns: one channel and its TCP connection; everything but the queueing of received
// messages runs on the connection's strand.
class Bridges::Loop::Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Takes over fd. The socket is built on the strand, so strand_ must be declared before sock_.
  // buf_ gets its size here and keeps it, which bounds each read and therefore each send.
  Conn(Loop& loop, int fd, std::shared_ptr<DataChannel> dc, BridgeTarget target,
       const BridgeLimits& lim)
      : loop_(loop),
        strand_(asio::make_strand(loop.io)),
        sock_(strand_, tcp::v4(), fd),
        dc_(std::move(dc)),
        label_(dc_->Label()),
        target_(std::move(target)),
        lim_(lim),
        buf_(lim.copyBufferBytes, '\0') {}

  // The channel's handlers; runs before the channel is known to the loop.
  void Attach() {
    // The Conn owns the channel and the channel holds these handlers; a shared pointer in them
    // would make a cycle that keeps both alive.
    std::weak_ptr<Conn> w = weak_from_this();
    const std::size_t cap = lim_.inboundQueueBytes;
    // Runs on the stack's network thread: queue and return, never wait.
    dc_->OnMessage([w, cap](std::string_view bytes) {
      auto c = w.lock();
      if (!c) return;
      bool kick = false;
      {
        std::lock_guard l(c->mu_);
        if (c->overflow_ || c->closed_) return;
        // Exactly cap bytes still fit. With a cap of 65536 and 60000 queued, a message of 5536 is
        // taken and one of 5537 sets overflow_, after which further messages are dropped until
        // Pump ends the bridge.
        if (c->queued_ + bytes.size() > cap) {
          c->overflow_ = true;
        } else {
          c->inbound_.emplace_back(bytes);
          c->queued_ += bytes.size();
        }
        // One posted Pump is enough for a burst: kicked_ stays set until that Pump runs, and later
        // messages just join the queue.
        kick = !std::exchange(c->kicked_, true);
      }
      if (kick) c->Post(&Conn::Pump);
    });
    dc_->OnOpen([w, label = label_] {
      ralog::Debugf("{} data channel open", label);
      if (auto c = w.lock()) {
        {
          std::lock_guard l(c->mu_);
          c->open_ = true;
        }
        c->Post(&Conn::Read);
      }
    });
    dc_->OnClose([w] {
      if (auto c = w.lock()) {
        {
          std::lock_guard l(c->mu_);
          c->closed_ = true;
        }
        c->Post(&Conn::Pump);
      }
    });
    dc_->OnBufferedAmountLow([w] {
      if (auto c = w.lock()) c->Post(&Conn::Low);
    });
    dc_->SetBufferedAmountLowThreshold(lim_.lowWaterBytes);
    // Covers a channel that was open before its handler was set. Checking after OnOpen is
    // installed leaves no gap; should both report the opening, reading_ keeps the second Read from
    // doing anything.
    if (dc_->IsOpen()) {
      std::lock_guard l(mu_);
      open_ = true;
    }
  }

  void Start() {
    ralog::Debugf("{} joining local and remote conn", label_);
    std::weak_ptr<Conn> w = weak_from_this();
    // If the session has already ended, the callback runs inside emplace. It just posts, so Stop
    // still runs on the strand.
    session_.emplace(target_.session, [w] {
      if (auto c = w.lock()) c->Post(&Conn::Stop);
    });
    // Returns at once on a channel that is not open yet; the open handler posts it again.
    Post(&Conn::Read);
    Post(&Conn::Pump);
  }

  // The task holds a shared pointer, so the Conn outlives it. Posting does not run fn in place, so
  // a caller may hold a lock that fn takes, as Bridges::Stop does with the loop's mu.
  void Post(void (Conn::*fn)()) {
    asio::post(strand_, [self = shared_from_this(), fn] { ((*self).*fn)(); });
  }

  // Ends the bridge; the channel is closed and its bytes counted. On the strand.
  void Stop() { End("", ""); }

  // The handlers are gone and the channel closed; for a bridge that never started.
  static void Release(DataChannel& dc, std::atomic<int>& channels) {
    // Handlers go before Close so that closing does not come back through them. The slot taken in
    // ProxyLocalConn is returned last.
    dc.OnMessage(nullptr);
    dc.OnOpen(nullptr);
    dc.OnClose(nullptr);
    dc.OnBufferedAmountLow(nullptr);
    dc.Close();
    channels.fetch_sub(1);
  }

 private:
  // Received bytes to the API, one message at a time; the end once the peer closed the
  // channel and all it sent was delivered.
  void Pump() {
    if (ended_) return;
    bool closed, overflow, took = false;
    {
      std::lock_guard l(mu_);
      kicked_ = false;
      closed = closed_;
      overflow = overflow_;
      // pending_ must stay untouched while a write uses it, so a running write leaves the queue
      // alone and Written calls Pump again.
      if (!writing_ && !inbound_.empty()) {
        pending_ = std::move(inbound_.front());
        inbound_.pop_front();
        // The message being written no longer counts against the cap, so a channel can hold the
        // cap plus one message.
        queued_ -= pending_.size();
        took = true;
      }
    }
    // Comes before the write: once a message was dropped the stream has a hole, and nothing after
    // it may reach the API.
    if (overflow) return End("", "inbound queue full, closing the channel");
    if (took) {
      writing_ = true;
      asio::async_write(sock_, asio::buffer(pending_),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                          self->Written(ec, n);
                        });
    } else if (closed && !writing_) {
      // With nothing taken and no write running the queue was empty, so the peer's last bytes have
      // been written.
      End("", "");
    }
  }

  void Written(boost::system::error_code ec, std::size_t n) {
    writing_ = false;
    // End closes the socket, which aborts a running write; its handler still arrives here and must
    // start nothing new.
    if (ended_) return;
    total_ += static_cast<std::int64_t>(n);
    // The swap frees the message's memory; clear() could keep the capacity of a large one while
    // the channel idles.
    std::string().swap(pending_);
    if (ec) return End("", ec.message());
    Pump();
  }

  // The API to the channel while the channel takes more.
  void Read() {
    // reading_ prevents two reads into the same buf_; blocked_ holds reading back until Low clears
    // it.
    if (ended_ || reading_ || blocked_) return;
    {
      std::lock_guard l(mu_);
      if (!open_ || closed_) return;
    }
    // Tested before the read, so one more block may pass the mark: 10,240,000 buffered is let
    // through, a 32,768-byte send makes it 10,272,768, and the next call blocks.
    if (dc_->BufferedAmount() > lim_.highWaterBytes) {
      ralog::Infof("block");
      // A low event arriving at this moment is posted to the strand, so it runs after this step
      // and finds blocked_ set.
      blocked_ = true;
      return;
    }
    reading_ = true;
    sock_.async_read_some(asio::buffer(buf_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->Got(ec, n);
                          });
  }

  void Got(boost::system::error_code ec, std::size_t n) {
    reading_ = false;
    if (ended_) return;
    if (ec == asio::error::eof) return End("", "");  // the API closed its connection
    if (ec) return End(ec.message(), "");
    {
      std::lock_guard l(mu_);
      // No new read is started, so this direction rests while Pump delivers what the peer sent
      // before closing.
      if (closed_) return;  // nothing can be sent any more; Pump ends the bridge
    }
    if (auto st = dc_->Send(std::string_view(buf_.data(), n)); !st)
      return End(st.error().Message(), "");
    total_ += static_cast<std::int64_t>(n);
    Read();
  }

  // The buffered amount fell to the low mark; a later send blocks again if need be.
  void Low() {
    if (!blocked_ || ended_) return;
    blocked_ = false;
    ralog::Infof("start write again");
    Read();
  }

  // The first call wins and later ones return. out_err belongs to the API-to-channel direction,
  // in_err to the other; empty texts log nothing. Closing the socket comes first, so that aborted
  // operations find ended_ set.
  void End(const std::string& out_err, const std::string& in_err) {
    if (ended_) return;
    ended_ = true;
    if (!out_err.empty()) ralog::Warnf("{} err: {}", label_, out_err);
    if (!in_err.empty()) ralog::Warnf("{} err: {}", label_, in_err);
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    {
      std::lock_guard l(mu_);
      inbound_.clear();
      queued_ = 0;
    }
    if (target_.collector) target_.collector->CollectBytes(total_);
    Release(*dc_, *target_.channels);
    // Declared before the lock, so the lock is released before this reference goes. Leaving live
    // is the last step because a waiting Bridges::Stop goes on once the list is empty.
    auto self = shared_from_this();
    std::lock_guard l(loop_.mu);
    loop_.live.remove(self);
    --loop_.count;
    loop_.cv.notify_all();
  }

  Loop& loop_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket sock_;
  std::shared_ptr<DataChannel> dc_;
  const std::string label_;
  BridgeTarget target_;
  const BridgeLimits lim_;
  // Ties the bridge to the session's end; destroying it with the Conn unregisters the callback.
  std::optional<std::stop_callback<std::function<void()>>> session_;

  // Shared with the stack's threads.
  std::mutex mu_;
  std::deque<std::string> inbound_;
  // Sum of the sizes in inbound_, changed together with it under mu_.
  std::size_t queued_ = 0;
  // The first three stay set once set; Pump clears kicked_ each time it runs.
  bool overflow_ = false, closed_ = false, open_ = false, kicked_ = false;

  // The strand's own.
  std::string buf_, pending_;
  bool writing_ = false, reading_ = false, blocked_ = false;
  bool ended_ = false;
  // Bytes of both directions together, handed to the collector once by End.
  std::int64_t total_ = 0;
};

// A thread count of zero or less still gives one thread, without which no posted step would run.
Bridges::Bridges(BridgeLimits limits)
    : limits_(limits), loop_(std::make_shared<Loop>(std::max(1, limits.threads))) {}

Bridges::~Bridges() { Stop(); }

int Bridges::Live() const { return loop_->count.load(); }

// Can be called again, as the destructor does after an explicit Stop: the list is then empty and
// no thread is joinable.
void Bridges::Stop() {
  std::unique_lock l(loop_->mu);
  if (!loop_->stopped) {
    loop_->stopped = true;
    for (auto& c : loop_->live) c->Post(&Loop::Conn::Stop);
  }
  // The wait releases mu, which End needs to take its Conn off the list. The work guard goes after
  // that, so the threads are there to run each End.
  loop_->cv.wait(l, [&] { return loop_->live.empty(); });
  l.unlock();
  loop_->work.reset();
  for (auto& t : loop_->threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

errors::Status Bridges::ProxyLocalConn(const BridgeTarget& target,
                                       std::shared_ptr<DataChannel> dc) {
  const std::string label = dc->Label();
  ralog::Debugf("{} new proxy datachannel, wrapping channel", label);
  // The slot is claimed before the dial, so parallel calls cannot both take the last one.
  // fetch_add gives the count before it: with a limit of 2 the calls see 0, 1 and 2, and the third
  // gives its slot back.
  if (target.channels->fetch_add(1) >= limits_.maxChannels) {
    target.channels->fetch_sub(1);
    dc->Close();
    ralog::Warnf("{}: the session has {} bridged channels, closing this one", label,
                 limits_.maxChannels);
    return errors::Failf("too many data channels ({})", limits_.maxChannels);
  }
  ralog::Debugf("{} opening local conn", label);
  // Blocks the caller until the connection is made, refused or timed out.
  auto fd = Dial(target.localAddress, limits_.connectTimeout);
  if (!fd) {
    ralog::Warnf("Could not dial, {}", fd.error());
    Loop::Conn::Release(*dc, *target.channels);
    return errors::Fail(fd.error());
  }
  ralog::Debugf("{} wrapping data channel", label);
  auto conn = std::make_shared<Loop::Conn>(*loop_, *fd, dc, target, limits_);
  {
    std::lock_guard l(loop_->mu);
    // Checked under the lock that guards the insertion: either Stop finds this Conn in live, or
    // this call sees stopped and backs out.
    if (loop_->stopped) {
      conn.reset();  // closes the socket
      Loop::Conn::Release(*dc, *target.channels);
      return errors::Fail("the bridges are stopped");
    }
    loop_->live.push_back(conn);
    ++loop_->count;
  }
  // Handlers must be in place before Start posts the first steps.
  conn->Attach();
  conn->Start();
  return {};
}

errors::Status CreateDataChannel(Bridges& bridges, const BridgeTarget& target, PeerConnection& pc) {
  auto id = GetUUID();
  if (!id) return errors::Wrap(id.error(), "failed to create data channel");
  ralog::Debugf("{} new connection, joining local and remote", *id);
  auto dc = pc.CreateDataChannel(*id);
  if (!dc) return errors::Wrap(dc.error(), "failed to create data channel");
  // The new channel may still be opening; the connection is dialled now and read once the channel
  // opens.
  return bridges.ProxyLocalConn(target, *dc);
}

std::function<void(std::shared_ptr<DataChannel>)> GenDataChannelProxyCb(Bridges& bridges,
                                                                        BridgeTarget target) {
  // bridges is held by reference and must outlive the returned handler. The copied target shares
  // its channels counter, so the session's limit holds across all channels passed to this handler.
  return [&bridges, target = std::move(target)](std::shared_ptr<DataChannel> dc) {
    if (auto st = bridges.ProxyLocalConn(target, std::move(dc)); !st)
      ralog::Warnf("Failed to proxy local addr: {}", st.error());
  };
}

}  // namespace webrtcproxy
