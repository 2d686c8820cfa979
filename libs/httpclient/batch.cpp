#include "httpclient/batch.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "httpclient/transfer.h"

namespace http::client {
namespace {

using Clock = std::chrono::steady_clock;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// An eventfd that wakes the loop's poll from whichever thread requests a stop.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t n;
    while (::read(fd_, &n, sizeof n) > 0) {
    }
  }

 private:
  int fd_;
};

struct Wake {
  const Waker* waker;
  void operator()() const { waker->Wake(); }
};

struct Running {
  std::size_t index = 0;
  Request req;
  std::unique_ptr<detail::Transfer> transfer;
  std::optional<std::stop_callback<Wake>> on_stop;  // the request's own stop
};

// What curl asks of the loop: the sockets to watch and when to call it back. curl is driven
// per socket event and per expired timer (curl_multi_socket_action), so a wake costs the
// transfers it concerns, not every transfer in flight.
struct Watch {
  std::unordered_map<curl_socket_t, short> sockets;  // poll events wanted
  std::optional<Clock::time_point> deadline;

  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* w = static_cast<Watch*>(user);
    if (what == CURL_POLL_REMOVE) {
      w->sockets.erase(s);
    } else {
      w->sockets[s] = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
                                         ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    }
    return 0;
  }
  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* w = static_cast<Watch*>(user);
    if (timeout_ms < 0) {
      w->deadline.reset();
    } else {
      w->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }
};

// The longest wait with a response header time-out to check (curl's timers do not know it).
constexpr auto kHeaderCheck = std::chrono::milliseconds(100);
// The longest wait at all, should curl ask for neither a socket nor a timer.
constexpr auto kLongestWait = std::chrono::seconds(1);

}  // namespace

void FetchHeaders(const Client& client, std::size_t max_in_flight, const NextRequest& next,
                  const HeadersDone& done, std::stop_token stop) {
  const std::size_t bound = std::max<std::size_t>(max_in_flight, 1);
  std::size_t index = 0;
  const Waker waker;
  Watch watch;  // before the multi handle: its clean-up may still report sockets
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || waker.fd() < 0) {
    while (auto req = next()) {
      done(index++, *req, errors::Fail("could not set up concurrent transfers"));
    }
    return;
  }
  CURLM* m = multi.get();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Watch::OnSocket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &watch);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Watch::OnTimer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, &watch);
  // Declared after the multi handle: every transfer is removed and cleaned up before it.
  std::map<CURL*, std::unique_ptr<Running>> running;
  const std::stop_callback on_stop(stop, Wake{&waker});
  const std::stop_callback on_client_stop(client.options().stop, Wake{&waker});
  auto stopped = [&] { return stop.stop_requested() || client.options().stop.stop_requested(); };
  const bool header_timeouts = client.options().response_header_timeout.count() > 0;

  // rc: the code curl ended the transfer with; none: ended by a stop.
  auto finish = [&](std::map<CURL*, std::unique_ptr<Running>>::iterator it,
                    std::optional<CURLcode> rc) {
    std::unique_ptr<Running> r = std::move(it->second);
    running.erase(it);
    r->on_stop.reset();
    curl_multi_remove_handle(m, r->transfer->handle());
    auto result = rc ? r->transfer->Finish(*rc) : tl::unexpected(r->transfer->Canceled());
    r->transfer.reset();  // closes the connection before the caller hears of the end
    done(r->index, r->req, std::move(result));
  };
  auto take_done = [&] {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode rc = msg->data.result;
      auto it = running.find(msg->easy_handle);
      if (it != running.end()) finish(it, rc);
    }
  };

  bool more = true;
  std::vector<pollfd> fds;
  int active = 0;
  while (!stopped()) {
    while (more && running.size() < bound && !stopped()) {
      std::optional<Request> req = next();
      if (!req) {
        more = false;
        break;
      }
      auto r = std::make_unique<Running>();
      r->index = index++;
      r->req = std::move(*req);
      auto t = detail::TransferAccess::Prepare(client, r->req, Sink{}, /*headers_only=*/true);
      if (!t) {
        done(r->index, r->req, tl::unexpected(t.error()));
        continue;
      }
      if (r->req.stop.stop_requested()) {
        done(r->index, r->req, tl::unexpected((*t)->Canceled()));
        continue;
      }
      r->transfer = std::move(*t);
      CURL* h = r->transfer->handle();
      // Do's exchanges without keep-alive each resolve into a cache of their own; here they
      // share the multi handle's, which curl prunes by walking it at every transfer's end. Kept
      // for a minute, a scan's addresses would make that walk thousands of entries long.
      if (!client.options().keep_alive) curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
      if (curl_multi_add_handle(m, h) != CURLM_OK) {
        done(r->index, r->req, errors::Fail("could not start a transfer"));
        continue;
      }
      r->on_stop.emplace(r->req.stop, Wake{&waker});
      running.emplace(h, std::move(r));
    }
    if (running.empty()) break;  // and no more to start

    // Wait for a socket, curl's next timer or a stop.
    auto now = Clock::now();
    std::optional<Clock::time_point> until = watch.deadline;
    if (header_timeouts && (!until || *until > now + kHeaderCheck)) until = now + kHeaderCheck;
    if (!until || *until > now + kLongestWait) until = now + kLongestWait;
    const int wait_ms = static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(*until - now).count()));
    fds.clear();
    fds.push_back({waker.fd(), POLLIN, 0});
    for (const auto& [s, events] : watch.sockets) fds.push_back({s, events, 0});
    if (wait_ms != 0) ::poll(fds.data(), fds.size(), wait_ms);

    bool woken = false;
    if (fds[0].revents != 0) {
      waker.Drain();
      woken = true;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const short ev = fds[i].revents;
      if (ev == 0) continue;
      int mask = 0;
      if (ev & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
      if (ev & POLLOUT) mask |= CURL_CSELECT_OUT;
      if (ev & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(m, fds[i].fd, mask, &active);
    }
    if (watch.deadline && *watch.deadline <= Clock::now()) {
      watch.deadline.reset();
      curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &active);
    }
    take_done();
    if (woken) {
      for (auto it = running.begin(); it != running.end();) {
        auto cur = it++;
        if (cur->second->req.stop.stop_requested()) finish(cur, std::nullopt);
      }
    }
    if (header_timeouts) {
      now = Clock::now();
      for (auto it = running.begin(); it != running.end();) {
        auto cur = it++;
        if (cur->second->transfer->HeaderTimeoutPassed(now)) {
          finish(cur, CURLE_ABORTED_BY_CALLBACK);
        }
      }
    }
  }
  while (!running.empty()) finish(running.begin(), std::nullopt);
}

}  // namespace http::client
