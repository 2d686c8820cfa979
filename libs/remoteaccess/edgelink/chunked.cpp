// Chunked requests: the chunks of one request id are held until their turn and read, in
// number order, as the running local request's body.
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "remoteaccess/edgelink/impl.h"
#include "remoteaccess/log/log.h"

namespace edgelink::detail {

using Clock = std::chrono::steady_clock;

struct ChunkSessions::Session {
  enum class State { kCollecting, kRunning, kOver };
  Session(Clock::time_point t, std::shared_ptr<std::atomic<std::size_t>> all,
          const DownlinkRequest& seen)
      : created(t),
        total(std::move(all)),
        requestId(seen.requestId),
        correlationId(seen.correlationId) {}
  ~Session() { *total -= held_bytes + current.size(); }  // a swept request held its chunks

  std::mutex mu;
  std::condition_variable cv;
  const Clock::time_point created;
  // The payload bytes that every session holds together: the held chunks and the one
  // being read.
  const std::shared_ptr<std::atomic<std::size_t>> total;
  const std::string requestId, correlationId;  // of the first chunk seen, for a refusal
  State state = State::kCollecting;
  DownlinkRequest first;  // chunk 0 without its payload
  std::map<std::int64_t, std::optional<std::string>> held;
  std::size_t held_bytes = 0;
  std::int64_t next = 0;                 // the chunk the body takes next
  std::optional<std::int64_t> final_at;  // the final chunk's number, once seen
  Clock::time_point deadline{};
  std::optional<errors::Error> broken;  // ends the body early
  std::string current;                  // the payload being read
  std::size_t current_at = 0;
  bool ended = false;  // the final chunk has been read

  // Under mu.
  void Forget() {
    *total -= held_bytes + current.size();
    held.clear();
    held_bytes = 0;
    current.clear();
    current.shrink_to_fit();
  }
};

namespace {

// The local request's body: the chunk payloads in number order, until the final one.
class BodyReader final : public http::client::Reader {
 public:
  explicit BodyReader(std::shared_ptr<ChunkSessions::Session> s) : s_(std::move(s)) {}
  errors::Result<std::size_t> Read(char* buf, std::size_t len) override {
    auto& s = *s_;
    std::unique_lock l(s.mu);
    for (;;) {
      if (s.broken) return errors::Fail(*s.broken);
      if (s.current_at < s.current.size()) {
        const std::size_t n = std::min(len, s.current.size() - s.current_at);
        std::memcpy(buf, s.current.data() + s.current_at, n);
        s.current_at += n;
        return n;
      }
      if (s.ended) return 0;
      if (auto it = s.held.find(s.next); it != s.held.end()) {
        *s.total -= s.current.size();  // the one read before goes
        s.current = it->second.value_or("");
        s.current_at = 0;
        s.held_bytes -= s.current.size();
        s.held.erase(it);
        if (s.final_at && *s.final_at == s.next) s.ended = true;
        ++s.next;
        s.cv.notify_all();  // room for waiting chunks
        continue;
      }
      if (s.cv.wait_until(l, s.deadline) == std::cv_status::timeout && Clock::now() >= s.deadline &&
          !s.broken)
        s.broken = errors::Error(ErrDeadlineExceeded);
    }
  }

 private:
  std::shared_ptr<ChunkSessions::Session> s_;
};

std::size_t Size(const std::optional<std::string>& p) { return p ? p->size() : 0; }

}  // namespace

void ChunkSessions::MakeRoom(std::size_t bytes, const std::shared_ptr<Session>& mine) {
  const std::size_t budget = h_->settings.max_total_held_bytes;
  std::vector<DownlinkRequest> refused;
  {
    std::lock_guard l(mu_);
    while (*total_ + bytes > budget) {
      // The oldest request that holds anything goes first, this one included unless it runs:
      // a running request alone in the budget waits for its body to be read (in Take).
      bool mine_runs;
      {
        std::lock_guard ml(mine->mu);
        mine_runs = mine->state == Session::State::kRunning;
      }
      std::shared_ptr<Session> oldest;
      for (const auto& [id, other] : sessions_) {
        if (other == mine && mine_runs) continue;
        std::lock_guard ol(other->mu);
        if (other->held_bytes + other->current.size() == 0 || other->state == Session::State::kOver)
          continue;
        if (!oldest || other->created < oldest->created) oldest = other;
      }
      if (!oldest && mine_runs) break;
      if (!oldest) oldest = mine;
      std::lock_guard ol(oldest->mu);
      const errors::Error e(fmt::format(
          "chunked requests hold more than {} bytes together; the oldest is refused", budget));
      if (oldest->state == Session::State::kRunning) {
        if (!oldest->broken) oldest->broken = e;  // the running request answers it
      } else if (oldest->state == Session::State::kCollecting) {
        DownlinkRequest r;
        r.requestId = oldest->requestId;
        r.correlationId = oldest->correlationId;
        refused.push_back(std::move(r));
      }
      if (oldest->state != Session::State::kRunning) oldest->state = Session::State::kOver;
      oldest->Forget();
      oldest->cv.notify_all();
      if (oldest == mine) break;
    }
  }
  for (const auto& r : refused) {
    const errors::Error e(fmt::format(
        "chunked requests hold more than {} bytes together; the oldest is refused", budget));
    ralog::Warnf("Failed to do chunked downlink request, err: {}", e.Message());
    RespondWithError(*w_, r, e, 0);
  }
}

void ChunkSessions::Take(DownlinkRequest chunk) {
  const auto& set = h_->settings;
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    if (auto it = sessions_.find(chunk.requestId); it != sessions_.end()) {
      s = it->second;
    } else {
      std::size_t active = 0;
      for (const auto& [id, other] : sessions_) {
        std::lock_guard ol(other->mu);
        if (other->state != Session::State::kOver) ++active;
      }
      s = std::make_shared<Session>(Clock::now(), total_, chunk);
      if (active >= set.max_sessions) {
        // Remembered as over, so that the request is refused once; up to a bound.
        s->state = Session::State::kOver;
        if (sessions_.size() < set.max_sessions * 64) sessions_.emplace(chunk.requestId, s);
        RespondWithError(
            *w_, chunk,
            errors::Error(fmt::format("more than {} chunked requests at once", set.max_sessions)),
            0);
        return;
      }
      sessions_.emplace(chunk.requestId, s);
    }
  }
  if (Size(chunk.payload) > 0) {
    bool refused;
    {
      std::lock_guard l(s->mu);
      refused = s->state == Session::State::kOver || s->broken;
    }
    if (!refused) MakeRoom(Size(chunk.payload), s);
  }
  std::unique_lock l(s->mu);
  const std::int64_t n = chunk.seqNumber;
  auto unusable = [&] {
    return s->state == Session::State::kOver || s->broken || n < s->next ||
           (s->final_at && n > *s->final_at);
  };
  if (unusable()) return;  // late, repeated after its turn, or after the final chunk
  auto over = [&] {
    auto it = s->held.find(n);
    const std::size_t count = s->held.size() + (it == s->held.end() ? 1 : 0);
    const std::size_t replaced = it == s->held.end() ? 0 : Size(it->second);
    const std::size_t bytes = s->held_bytes - replaced + Size(chunk.payload);
    return count > set.max_held_chunks || bytes > set.max_held_bytes ||
           *s->total - replaced + Size(chunk.payload) > set.max_total_held_bytes;
  };
  // Chunks in order wait for the running request to take the earlier ones (the lock is free
  // meanwhile); a gap that the caps cannot bridge ends the request.
  while (over() && s->state == Session::State::kRunning && s->held.count(s->next) && !s->broken) {
    if (s->cv.wait_until(l, s->deadline) == std::cv_status::timeout) break;
  }
  if (unusable()) return;
  if (over()) {
    errors::Error e(fmt::format("chunked request {} holds more than {} chunks or {} bytes",
                                chunk.requestId, set.max_held_chunks, set.max_held_bytes));
    if (s->state == Session::State::kRunning) {
      s->broken = e;  // the running request answers it
      s->cv.notify_all();
      return;
    }
    s->state = Session::State::kOver;
    s->Forget();
    l.unlock();
    ralog::Warnf("Failed to do chunked downlink request, err: {}", e.Message());
    RespondWithError(*w_, chunk, e, 0);
    return;
  }
  if (chunk.final) s->final_at = n;
  if (auto it = s->held.find(n); it != s->held.end()) {
    s->held_bytes -= Size(it->second);
    *s->total -= Size(it->second);
  }
  s->held_bytes += Size(chunk.payload);
  *s->total += Size(chunk.payload);
  s->held[n] = std::move(chunk.payload);
  if (n == 0 && s->state == Session::State::kCollecting) {
    s->state = Session::State::kRunning;
    s->deadline = Clock::now() + set.chunked_timeout;
    s->first = std::move(chunk);
    s->first.payload.reset();
    auto h = h_;
    auto w = w_;
    if (!h_->chunked.Submit([h, w, s](std::stop_token st) { h->RunChunked(st, w, s); })) {
      s->state = Session::State::kOver;
      s->Forget();
    }
  }
  s->cv.notify_all();
}

void Handler::RunChunked(std::stop_token stop, const std::shared_ptr<Writer>& w,
                         const std::shared_ptr<ChunkSessions::Session>& s) {
  std::stop_callback cancel(stop, [s] {
    std::lock_guard l(s->mu);
    if (!s->broken) s->broken = errors::Error(ErrCanceled);
    s->cv.notify_all();
  });
  const DownlinkRequest& r = s->first;  // not changed once running
  auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(s->deadline - Clock::now());
  if (remaining <= std::chrono::milliseconds(0)) remaining = std::chrono::milliseconds(1);
  auto body = std::make_shared<BodyReader>(s);
  Outcome out;
  const char* what = "downlink";
  if (r.IsVMSRequest()) {
    what = "vms";
    auto res = vms.DoChunkedRequest(stop, r.url, r.method, r.Header(), body);
    out = tl::unexpected(Failure{res ? errors::Error("unexpected vms answer") : res.error(), 0});
  } else if (r.IsZEMRARequest()) {
    what = "zemra";
    auto path = DevicePath(r.url);
    if (!path)
      out = tl::unexpected(path.error());
    else if (fenkAddr.empty())
      out =
          tl::unexpected(Failure{errors::Error("TARN Device Access Service is not enabled"), 410});
    else
      out = local.Do(r.method, fenkAddr + "/" + *path, r.headers, std::nullopt, body, remaining,
                     stop);
  } else {
    out = local.Do(r.method, downlinkAddr + "/" + r.url, r.headers, std::nullopt, body, remaining,
                   stop);
  }
  {
    // The answer is in hand: later chunks are dropped and the held ones go.
    std::lock_guard l(s->mu);
    s->state = ChunkSessions::Session::State::kOver;
    s->Forget();
    s->cv.notify_all();
  }
  if (!out) {
    auto err = out.error().error;
    {
      std::lock_guard l(s->mu);
      if (s->broken && !errors::Is(err, ErrDeadlineExceeded) && !errors::Is(err, ErrCanceled) &&
          (s->broken->Is(ErrDeadlineExceeded) || s->broken->Is(ErrCanceled)))
        err = errors::Error::Wrap(*s->broken, err.Message());
    }
    ralog::Warnf("Failed to do chunked {} request, err: {}", what, err.Message());
    if (r.skipResponse && err.Is(ErrAnswerTooLarge)) return;
    RespondWithError(*w, r, err, out.error().status);
    return;
  }
  if (auto st = HandleResponse(*w, r, *out); !st) {
    RespondWithError(*w, r, st.error(), 0);
    ralog::Warnf("error when handling response for chunked request: {}", st.error().Message());
  }
}

void ChunkSessions::Sweep(Clock::time_point now) {
  std::lock_guard l(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool old = false;
    {
      std::lock_guard sl(it->second->mu);
      old = it->second->state != Session::State::kRunning &&
            it->second->created + h_->settings.chunked_timeout < now;
    }
    it = old ? sessions_.erase(it) : std::next(it);
  }
}

void ChunkSessions::Count(MessageHandler::Stats& st) {
  std::lock_guard l(mu_);
  st.sessions = sessions_.size();
  st.total_held_bytes = *total_;
  for (const auto& [id, s] : sessions_) {
    std::lock_guard sl(s->mu);
    st.held_chunks += s->held.size();
    st.held_bytes += s->held_bytes;
  }
}

}  // namespace edgelink::detail
