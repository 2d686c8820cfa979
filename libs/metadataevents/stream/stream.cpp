/*
 * Keeps a metadata event stream open to a device over an HTTP tunnel and posts parsed events to a
 * filter, reconnecting with growing delays. Next takes a slot from StreamRunner and starts an
 * Attempt, either on two blocking pool threads or on the tunnel loop when the digester gives loop
 * limits. Both routes open the GET side, start the POST side, send DESCRIBE and SETUP, read the
 * session line, send PLAY and then read frames. The last side to finish calls AttemptEnded, which
 * frees the slot and either finishes the stream or schedules Next again.
 */
#include "metadataevents/stream/stream.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>

#include "base/base64/base64.h"
#include "base/utils/memory.h"
#include "metadataevents/stream/frames.h"

namespace metadataevents::metadata {

namespace {

// The commands are fmt templates whose first placeholder is the device host. kPlay also needs the
// session ID from the device's answer, so it cannot be built until the session line has been read.
constexpr char kDescribe[] =
    "DESCRIBE rtsp://{}/tarn-media/media.amp?video=0&audio=0&event=on&Tarn-Orig-Sw=true "
    "RTSP/1.0\r\nCSeq: 194\r\nUser-Agent: HttpClient\r\nAccept: application/sd\r\n"
    "Authorization: Digest\r\n\r\n";
constexpr char kSetup[] =
    "SETUP rtsp://{}/tarn-media/media.amp/stream=0?video=0&audio=0&event=on&Tarn-Orig-Sw=true "
    "RTSP/1.0\r\nCSeq: 195\r\nUser-Agent: HttpClient\r\nBlocksize: 65535\r\n"
    "Transport: RTP/AVP/TCP;unicast\r\nAuthorization: Digest\r\n\r\n";
constexpr char kPlay[] =
    "PLAY rtsp://{}/tarn-media/media.amp?video=0&audio=0&event=on&Tarn-Orig-Sw=true "
    "RTSP/1.0\r\nCSeq: 200\r\nUser-Agent: HttpClient\r\nSession: {}\r\n"
    "Authorization: Digest\r\n\r\n";

// The POST side's body: each Read gives at most one queued command, as the tunnel rewrites
// one command per read. Writes never wait (three commands per attempt).
class CommandBody final : public http::client::Reader {
 public:
  // Blocks until there is a command or the queue is closed; 0 then means the end of the body. A
  // command longer than len goes out in pieces, for example 10 bytes at len 4 as 4, 4 and 2, and
  // two commands are not merged into one read.
  errors::Result<size_t> Read(char* buf, size_t len) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return 0;
    std::string& front = queue_.front();
    const size_t n = std::min(len, front.size());
    std::memcpy(buf, front.data(), n);
    front.erase(0, n);
    if (front.empty()) queue_.pop_front();
    return n;
  }
  // False after Close, which is how a sender learns that the POST side is gone.
  bool Push(std::string s) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(s));
    cv_.notify_all();
    return true;
  }
  // Discards commands not yet read and wakes a waiting Read, which then returns 0. It may be
  // called again without further effect, as both the stop callback and the request's close_body
  // call it.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

// The GET body through a 4,096-byte buffer: lines for the session reader, then raw bytes
// for the frame reader.
class BufferedBody final : public ByteReader {
 public:
  BufferedBody(httpnet::Body& body, size_t max_line) : body_(body), max_line_(max_line) {}

  // Hands out what ReadLine buffered before touching the body, and does not top up a short rest:
  // with 10 bytes left and len 1500 it returns 10 rather than waiting for more. Once the buffer is
  // used up, reads go straight to the body, so the frame reader's exact sizes are kept.
  errors::Result<size_t> Read(char* buf, size_t len) override {
    if (pos_ < buf_.size()) {
      const size_t n = std::min(len, buf_.size() - pos_);
      std::memcpy(buf, buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return body_.Read(buf, len);
  }

  // A line without its end; ErrEOF at the end of input.
  errors::Result<std::string> ReadLine() {
    for (;;) {
      const auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Only text still lacking its line end is measured, before the next read is added, so the
      // unfinished text can exceed the limit by at most one 4,096-byte read before it is refused.
      if (buf_.size() - pos_ > max_line_) return errors::Fail("line too long");
      // Lines already returned are dropped here, so the buffer holds just the unfinished line when
      // new bytes are appended. Bytes after the last returned line stay in place for Read.
      buf_.erase(0, pos_);
      pos_ = 0;
      char tmp[4096];
      auto n = body_.Read(tmp, sizeof tmp);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) return errors::Fail(errors::Error(ErrEOF));
      buf_.append(tmp, *n);
    }
  }

 private:
  httpnet::Body& body_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string NewSessionCookie() {
  // One generator per thread, so sessions started on different threads need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() >> 1);  // non-negative, 63 bits
}

}  // namespace

// Starts from the defaults of RunnerOptions. The limit on blocking streams has no setting here and
// keeps its default.
RunnerOptions RunnerOptionsFromSettings(const utils::SettingLookup& lookup) {
  RunnerOptions o;
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_LIVE_STREAMS", o.live_streams);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_TUNNEL_THREADS", o.tunnel_threads);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_MAX_SESSION_LINE_BYTES", o.max_line_bytes);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_SCHEDULE_RETRIES", o.schedule_retries);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_MAX_EVENT_BYTES", o.max_event_bytes);
  return o;
}

// A blocking attempt occupies two pool threads, one for GET and one for POST, hence the factor 2:
// 100 live and 8 blocking streams give 16 threads. With fewer, GET sides could fill the pool while
// their POST sides wait for a thread. The inner max keeps at least one pair when a limit is 0.
StreamRunner::StreamRunner(RunnerOptions options)
    : options_(options),
      pool_({.threads =
                 2 * std::max<size_t>(1, std::min(options.live_streams, options.blocking_streams)),
             .name = "metadata-streams",
             .idleTimeout = std::chrono::seconds(30)}),
      retries_({.threads = std::max<size_t>(1, options.schedule_retries),
                .name = "metadata-retries",
                .idleTimeout = std::chrono::seconds(30)}),
      loop_(std::make_unique<httpnet::TunnelLoop>(options.tunnel_threads)) {}

StreamRunner::~StreamRunner() { Stop(); }
void StreamRunner::Stop() {
  // The loop first: its tunnels' ends and the waits it cancels end the streams on it.
  loop_->Stop();
  pool_.Stop();
  retries_.Stop();
}

// Both limits are checked before either count changes, so a refusal leaves nothing to undo.
// Blocking attempts count against both: with 5 of 10 live and 2 of 2 blocking, a blocking stream
// is refused while one on the loop still gets a slot.
bool StreamRunner::TakeSlot(bool blocking) {
  std::lock_guard lock(mu_);
  if (live_ >= options_.live_streams) return false;
  if (blocking && blocking_ >= options_.blocking_streams) return false;
  ++live_;
  if (blocking) ++blocking_;
  return true;
}
// The flag must be the one the slot was taken with, or the blocking count drifts from the attempts
// really running.
void StreamRunner::ReleaseSlot(bool blocking) {
  std::lock_guard lock(mu_);
  --live_;
  if (blocking) --blocking_;
}
std::size_t StreamRunner::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

// "Session: 1234;timeout=60" splits into "Session:" and "1234;timeout=60", and the cut at the
// semicolon leaves "1234".
errors::Result<std::string> SessionOfLine(const std::string& line) {
  // Fields at single blanks, as the device writes "Session: <id>;...".
  std::vector<std::string> fields;
  size_t pos = 0;
  for (;;) {
    const auto sp = line.find(' ', pos);
    fields.push_back(line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (fields.size() < 2) return errors::Fail("session line without a session");
  std::string s = fields[1];
  // "<id>;timeout=60" and "<id>;" give the ID; otherwise the last character goes.
  if (const auto semi = s.find(';'); semi != std::string::npos)
    s.resize(semi);
  else if (!s.empty())
    s.pop_back();
  // Reached with an empty ID when two blanks follow "Session:", since the field between them is
  // empty, or when a single character without a semicolon has just been removed.
  if (s.empty()) return errors::Fail("session line without a session");
  return s;
}

// The state of one connection try, shared by its GET and POST sides and kept alive by their
// handlers. Each try gets a new one because a stop_source cannot be reset once stopped.
struct Stream::Attempt {
  std::stop_source stop;
  // Starts at 1 for the GET side; the POST side is added before it is started. Whichever side
  // lowers it from 1 to 0 calls AttemptEnded, so that runs once per attempt.
  std::atomic<int> pending{1};  // sides still running
  bool blocking = true;
  std::shared_ptr<CommandBody> commands = std::make_shared<CommandBody>();
  // On the tunnel loop:
  std::shared_ptr<httpnet::AsyncTunnel> tunnel;
  // Optional because the tunnel exists only after RunAsync has opened it. A stop then closes the
  // tunnel, which the loop's handlers hear of through their results.
  std::optional<std::stop_callback<std::function<void()>>> close_tunnel;
  std::string host;
  std::string lines;     // the GET side's answer text not yet split into lines
  std::string leftover;  // what the session reader read past the session line
  FrameScanner scanner;
  NotificationJoiner joiner{RunnerOptions{}.max_event_bytes};
};

namespace {

void prepareRequest(httpnet::Request& r, const std::string& cookie, std::stop_token attempt,
                    const std::string& deviceID) {
  r.header.Set("Pragma", "no-cache");
  r.header.Set("Accept", httpnet::kTunnelContentType);
  // The tunnel pairs its GET and POST requests by this cookie, so both sides of an attempt must
  // send the same value and separate attempts must differ.
  r.header.Set("x-sessioncookie", cookie);
  r.header.Set("User-Agent", "QuorvaneCommunicationAgent");
  r.header.Set("Connection", "Keep-Alive");
  r.header.Set("Cache-Control", "no-cache");
  r.header.Set("Tarn-Orig-Sw", "true");
  r.header.Set(httpnet::kLineTransformerHeader, "true");
  r.stop = attempt;
  r.device_id = deviceID;
}

}  // namespace

std::shared_ptr<Stream> Stream::Start(std::shared_ptr<StreamRunner> runner, streamDevice dev,
                                      std::stop_token ctx, std::function<double()> random) {
  std::shared_ptr<Stream> s(new Stream(std::move(runner), std::move(dev), ctx));
  // Before jitter the delays double from 1 second: 1, 2, 4 and so on up to 4096, after which the
  // 5000-second cap applies.
  s->backoff_.Min = std::chrono::seconds(1);
  s->backoff_.Max = std::chrono::seconds(5000);
  s->backoff_.Factor = 2;
  s->backoff_.Jitter = true;
  s->backoff_.random = std::move(random);
  std::weak_ptr<Stream> weak = s;
  // The callback is a member of the stream, so a strong pointer in it would keep the stream alive
  // for good. If ctx is already stopped, emplace runs OnStop at once on this thread; done_ is then
  // set and the Next below returns without connecting.
  s->on_stop_.emplace(ctx, std::function<void()>([weak] {
                        if (auto self = weak.lock()) self->OnStop();
                      }));
  s->Next();
  return s;
}

Stream::Stream(std::shared_ptr<StreamRunner> runner, streamDevice dev, std::stop_token ctx)
    : runner_(std::move(runner)), dev_(std::move(dev)), ctx_(ctx) {}

Stream::~Stream() = default;

// With an attempt running, this only asks it to stop; done_ follows in AttemptEnded, so Wait does
// not report the end while a side is still at work. request_stop runs the attempt's stop callbacks
// on this thread with mu_ held, so they must not lock mu_.
void Stream::OnStop() {
  std::lock_guard lock(mu_);
  if (attempt_) {
    attempt_->stop.request_stop();
  } else if (!done_) {
    done_ = true;  // in a back-off wait: it ends now
    cv_.notify_all();
    if (wait_) wait_->Cancel();
  }
}

void Stream::MarkDone() {
  std::lock_guard lock(mu_);
  done_ = true;
  wait_.reset();
  cv_.notify_all();
}

// True once the stream has ended for good, false when the timeout passes first. A back-off between
// attempts does not count as done.
bool Stream::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}
bool Stream::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}
// Counts attempts that got a slot; a try refused for lack of one is not included.
uint64_t Stream::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

void Stream::WaitThenNext() {
  // The timer holds the stream weakly, so a stream nobody else owns can go away during a long
  // back-off.
  std::weak_ptr<Stream> weak = weak_from_this();
  const auto delay = backoff_.Duration();
  auto t = runner_->loop().After(delay, [weak](bool fired) {
    auto self = weak.lock();
    if (!self) return;
    if (fired)
      self->Next();
    else
      self->MarkDone();  // cancelled: stopped, or the loop stopped
  });
  std::lock_guard lock(mu_);
  // A stop may arrive between scheduling the timer and this lock. OnStop then finds no handle to
  // cancel but sets done_, so the handle is not kept, and a timer that still fires makes Next
  // return at once.
  if (!done_) wait_ = std::move(t);
}

void Stream::Next() {
  std::shared_ptr<Attempt> a;
  // Null limits mean that the digester does not support the loop route, so the attempt uses
  // blocking threads and a blocking slot.
  const httpnet::Limits* limits = dev_.digester->loopLimits();
  {
    std::lock_guard lock(mu_);
    wait_.reset();
    if (done_) return;
    if (ctx_.stop_requested() || runner_->loop().Stopped()) {
      done_ = true;
      cv_.notify_all();
      return;
    }
    if (!runner_->TakeSlot(limits == nullptr)) {
      dev_.logger->Debug(fmt::format("No free metadata stream slot for {}", dev_.device.id()));
    } else {
      a = std::make_shared<Attempt>();
      // Replaces the joiner built with the default size by one with the configured limit. The loop
      // route uses it; the blocking route makes its own local joiner.
      a->joiner = NotificationJoiner(runner_->options().max_event_bytes);
      a->blocking = limits == nullptr;
      // Published under the lock before any work starts, so that a stop from now on reaches this
      // attempt through OnStop.
      attempt_ = a;
      ++attempts_;
    }
  }
  // Being refused a slot is treated like a failed attempt and waits the next back-off delay. The
  // call sits outside the locked block because WaitThenNext locks mu_ itself.
  if (!a) {
    WaitThenNext();
    return;
  }
  if (limits) {
    RunAsync(a, *limits);
    return;
  }
  auto self = shared_from_this();
  if (!runner_->pool().Submit([self, a](std::stop_token pool_stop) {
        // Ties the pool's own stop to this attempt, so stopping the runner also ends streams whose
        // ctx is still running.
        std::stop_callback on_pool_stop(pool_stop, [a] { a->stop.request_stop(); });
        self->dev_.logger->Debug(
            fmt::format("Start metadata stream for {}", self->dev_.device.id()));
        self->dev_.logger->Info(
            fmt::format("Starting metadata streams for {}", self->dev_.device.getHost()));
        // getRoutine
        const auto token = a->stop.get_token();
        const auto& dev = self->dev_.device;
        auto& logger = *self->dev_.logger;
        // Errors after a stop are mostly its result, such as reads on a closed body, so they are
        // not logged. An end of input stops the attempt without a warning.
        auto handleErr = [&](const errors::Error& err, std::string_view what) {
          if (token.stop_requested()) return;
          if (!err.Is(ErrEOF)) logger.Warn(fmt::format("{}: {}", what, err.Message()));
          a->stop.request_stop();
        };
        // A lambda, so that every early return still reaches the common ending below, which stops
        // the attempt and counts the GET side out.
        auto run = [&] {
          const std::string cookie = NewSessionCookie();
          auto url = dev.getMetadataMediaAmpURL();
          if (!url) return handleErr(url.error(), "Error when getting metadata GET url");
          httpnet::Request req;
          req.method = "GET";
          req.url = *url;
          prepareRequest(req, cookie, token, dev.id());
          auto res = self->dev_.digester->DoDigestAuth(std::move(req), dev.getUsername(),
                                                       [&dev] { return dev.getPassword(); });
          if (!res) return handleErr(res.error(), "Error when starting GET RTSP metadata stream");
          auto& body = *res->body;
          if (res->status_code != 200) {
            logger.Info(
                fmt::format("Invalid status code: {} when starting GET RTSP metadata stream",
                            res->status_code));
            a->stop.request_stop();
            body.Close();
            return;
          }
          // A thread blocked in a body read does not look at the token, so a stop has to close the
          // body to wake it. Being declared after the response, the callback is removed before the
          // body is destroyed.
          std::stop_callback close_body(token, [&body] { body.Close(); });
          // The POST side.
          a->pending.fetch_add(1);
          // The POST side was counted before Submit because its task may finish before Submit
          // returns. If the pool refuses it, the count is taken back; the GET side still holds its
          // own 1, so the attempt cannot end at that point.
          if (!self->runner_->pool().Submit([self, a, cookie, url = *url](std::stop_token) {
                self->postRoutine(*a, cookie, url);
                if (a->pending.fetch_sub(1) == 1) self->AttemptEnded();
              })) {
            a->pending.fetch_sub(1);
            a->stop.request_stop();
          }
          const std::string host = dev.getHost();
          // Only queues the base64 text for the POST side and does not wait for it to be sent, so
          // commands may be queued before that request has connected.
          auto send = [&](const std::string& cmd, std::string_view what) {
            logger.Debug(fmt::format("About to write payload: {}", cmd));
            std::string enc = base64::Encode(cmd);
            const size_t n = enc.size();
            if (!a->commands->Push(std::move(enc))) {
              handleErr(errors::Error("err when writing: io: read/write on closed pipe"), what);
              return false;
            }
            logger.Debug(fmt::format("Wrote {} bytes", n));
            return true;
          };
          if (send(fmt::format(kDescribe, host), "Error when sending metadata describe"))
            send(fmt::format(kSetup, host), "Error when sending metadata setup");
          logger.Debug("Left send describe + setup");

          BufferedBody br(body, self->runner_->options().max_line_bytes);
          std::string session;
          while (!token.stop_requested()) {
            auto line = br.ReadLine();
            if (!line) return handleErr(line.error(), "Error in readSessionLoop when reading");
            if (line->size() >= 7 && line->compare(0, 7, "Session") == 0) {
              auto s = SessionOfLine(*line);
              if (!s) return handleErr(s.error(), "Error in readSessionLoop when reading");
              session = *s;
              break;
            }
          }
          logger.Debug("Left readsession routine");
          if (token.stop_requested()) {
            logger.Info(fmt::format(
                "Canceled GET RTSP stream before read session is done for device: {}", dev.id()));
            return;
          }
          send(fmt::format(kPlay, host, session), "Error when sending metadata play");
          logger.Debug("Left send play");
          // Reset only once a session was obtained: failures before this point keep lengthening
          // the delay, while a stream that breaks later is retried from the shortest one.
          self->backoff_.Reset();

          NotificationJoiner joiner(self->runner_->options().max_event_bytes);
          auto st = readFrames(token, br, [&](std::string_view payload, bool marker) {
            // Add reports a dropped notification only through its counter, so the value is
            // compared before and after. This comes before the check of doc because one payload
            // can end an unfinished join and also complete a document.
            const auto dropped = joiner.Dropped();
            auto doc = joiner.Add(payload, marker);
            if (joiner.Dropped() != dropped) self->LogDroppedNotification(joiner.max());
            if (!doc) return;
            auto e = ParseMetadataEvent(*doc, host);
            if (!e) return;  // not metadata, no topic or no data: dropped
            logger.Debug(fmt::format("Got metdata event: {}", ToJSON(*e).dump()));
            self->dev_.filter->postMetadataEvent(token, dev.serialNumber(), dev.GetSchedules(), *e);
          });
          if (!st) handleErr(st.error(), "Failed reading metadata event");
          a->stop.request_stop();  // a device that closed its stream is connected again
          logger.Info(fmt::format("Canceled GET RTSP stream for device: {}", dev.id()));
        };
        run();
        // Needed for the early returns too: without it the POST side would keep waiting for
        // commands and the attempt would not end.
        a->stop.request_stop();
        logger.Debug("Left GET routine");
        if (a->pending.fetch_sub(1) == 1) self->AttemptEnded();
      })) {
    // The pool took no work, so no side will call AttemptEnded. The slot and the attempt are given
    // up here, and the stream ends without a retry.
    runner_->ReleaseSlot();
    std::lock_guard lock(mu_);
    attempt_.reset();
    done_ = true;
    cv_.notify_all();
  }
}

// Holds its pool thread for the whole POST request, whose body is fed from the command queue. A
// failure stops the attempt, since commands can no longer reach the device; a normal answer leaves
// the GET side running.
void Stream::postRoutine(Attempt& a, const std::string& cookie, const std::string& url) {
  auto& logger = *dev_.logger;
  const auto token = a.stop.get_token();
  const auto& dev = dev_.device;
  if (token.stop_requested()) {
    logger.Debug("Left POST routine");
    return;
  }
  auto commands = a.commands;
  // Closing the queue makes a Read waiting for the next command return 0, which ends the request
  // body after a stop.
  std::stop_callback close_pipe(token, [&logger, commands, id = dev.id()] {
    logger.Debug(fmt::format("Canceled POST RTSP stream for device: {}", id));
    commands->Close();
  });
  httpnet::Request req;
  req.method = "POST";
  req.url = url;
  req.body = commands;
  req.close_body = [commands] { commands->Close(); };
  // The length is announced before the commands exist, so it is a fixed figure and not their sum.
  req.content_length = 32767;
  prepareRequest(req, cookie, token, dev.id());
  auto res = dev_.digester->DoDigestAuth(std::move(req), dev.getUsername(),
                                         [&dev] { return dev.getPassword(); });
  if (!res) {
    if (!token.stop_requested()) {
      logger.Warn(fmt::format("Error POST RTSP metadata stream: {}", res.error().Message()));
      a.stop.request_stop();
    }
  } else {
    res->body->Close();
  }
  logger.Debug("Left POST routine");
}

// Run by the last side to finish. The slot is released before the back-off, so other streams can
// use it during the wait.
void Stream::AttemptEnded() {
  bool blocking;
  {
    std::lock_guard lock(mu_);
    blocking = !attempt_ || attempt_->blocking;
  }
  runner_->ReleaseSlot(blocking);
  // Streams often end together (a pause of many, a stop): their buffers go back.
  utils::ReturnFreedMemory();
  {
    std::lock_guard lock(mu_);
    // Clearing the attempt and checking for a stop under one lock loses no stop: one requested
    // earlier shows in ctx_, and an OnStop that comes later finds no attempt and sets done_
    // itself.
    attempt_.reset();
    if (done_ || ctx_.stop_requested()) {
      done_ = true;
      cv_.notify_all();
      return;
    }
  }
  WaitThenNext();
}

// ---- the attempt on the tunnel loop ----

void Stream::HandleErr(const std::shared_ptr<Attempt>& a, const errors::Error& err,
                       std::string_view what) {
  if (a->stop.stop_requested()) return;
  if (!err.Is(ErrEOF)) dev_.logger->Warn(fmt::format("{}: {}", what, err.Message()));
  a->stop.request_stop();
}

void Stream::SideEnded(const std::shared_ptr<Attempt>& a) {
  if (a->pending.fetch_sub(1) == 1) AttemptEnded();
}

bool Stream::SendAsync(const std::shared_ptr<Attempt>& a, const std::string& cmd,
                       std::string_view what) {
  auto& logger = *dev_.logger;
  logger.Debug(fmt::format("About to write payload: {}", cmd));
  // Computed for the log only, as the tunnel is given the plain command: 100 bytes give 102 / 3 =
  // 34 groups, or 136 characters.
  const size_t n = (cmd.size() + 2) / 3 * 4;  // its base64 text
  if (!a->tunnel->Send(cmd)) {
    HandleErr(a, errors::Error("err when writing: io: read/write on closed pipe"), what);
    return false;
  }
  logger.Debug(fmt::format("Wrote {} bytes", n));
  return true;
}

// Returns once the GET has been started; the rest runs in tunnel handlers, which hold the stream
// and the attempt. OnGetStatus leads to ReadSession and then ReadFrames, and each way out of that
// chain counts the GET side out once.
void Stream::RunAsync(std::shared_ptr<Attempt> a, const httpnet::Limits& limits) {
  auto self = shared_from_this();
  auto& logger = *dev_.logger;
  const Device& dev = dev_.device;
  logger.Debug(fmt::format("Start metadata stream for {}", dev.id()));
  a->host = dev.getHost();
  logger.Info(fmt::format("Starting metadata streams for {}", a->host));
  auto url = dev.getMetadataMediaAmpURL();
  if (!url) {
    HandleErr(a, url.error(), "Error when getting metadata GET url");
    a->stop.request_stop();
    logger.Debug("Left GET routine");
    SideEnded(a);
    return;
  }
  httpnet::Request req;
  // This request serves only to build the shared headers, which are moved into the tunnel request.
  prepareRequest(req, NewSessionCookie(), a->stop.get_token(), dev.id());
  httpnet::TunnelRequest tr;
  tr.url = *url;
  tr.header = std::move(req.header);
  tr.device_id = dev.id();
  tr.username = dev.getUsername();
  tr.getPassword = [d = dev] { return d.getPassword(); };
  a->tunnel = httpnet::AsyncTunnel::Open(runner_->loop(), limits, std::move(tr));
  // If the attempt was stopped in the meantime, the callback runs right here and closes the tunnel
  // before the GET is started.
  a->close_tunnel.emplace(a->stop.get_token(),
                          std::function<void()>([t = a->tunnel] { t->Close(); }));
  a->tunnel->StartGet(
      [self, a](errors::Result<int> status) { self->OnGetStatus(a, std::move(status)); });
}

void Stream::OnGetStatus(const std::shared_ptr<Attempt>& a, errors::Result<int> status) {
  auto& logger = *dev_.logger;
  auto getEnded = [&] {
    a->stop.request_stop();
    logger.Debug("Left GET routine");
    SideEnded(a);
  };
  if (!status) {
    HandleErr(a, status.error(), "Error when starting GET RTSP metadata stream");
    return getEnded();
  }
  if (*status != 200) {
    logger.Info(
        fmt::format("Invalid status code: {} when starting GET RTSP metadata stream", *status));
    return getEnded();
  }
  auto self = shared_from_this();
  // Counted before StartPost, so that a POST handler that runs early cannot bring the count to 0
  // while the GET side is active.
  a->pending.fetch_add(1);
  a->tunnel->StartPost([self, a](errors::Status st) {
    if (!st && !a->stop.stop_requested()) {
      self->dev_.logger->Warn(
          fmt::format("Error POST RTSP metadata stream: {}", st.error().Message()));
      a->stop.request_stop();
    }
    self->dev_.logger->Debug("Left POST routine");
    self->SideEnded(a);
  });
  if (SendAsync(a, fmt::format(kDescribe, a->host), "Error when sending metadata describe"))
    SendAsync(a, fmt::format(kSetup, a->host), "Error when sending metadata setup");
  logger.Debug("Left send describe + setup");
  ReadSession(a);
}

// Each call makes one read and its handler calls again until a session line, an error or a stop.
// Text is gathered in lines, so a line may be split over several reads.
void Stream::ReadSession(const std::shared_ptr<Attempt>& a) {
  auto self = shared_from_this();
  a->tunnel->ReadGet(4096, [self, a](errors::Result<std::string_view> got) {
    auto& logger = *self->dev_.logger;
    auto getEnded = [&] {
      a->stop.request_stop();
      logger.Debug("Left GET routine");
      self->SideEnded(a);
    };
    auto cancelled = [&] {
      logger.Debug("Left readsession routine");
      logger.Info(fmt::format("Canceled GET RTSP stream before read session is done for device: {}",
                              self->dev_.device.id()));
      getEnded();
    };
    if (a->stop.stop_requested()) return cancelled();
    if (!got) {
      self->HandleErr(a, got.error(), "Error in readSessionLoop when reading");
      return cancelled();
    }
    if (got->empty()) {
      self->HandleErr(a, errors::Error(ErrEOF), "Error in readSessionLoop when reading");
      return cancelled();
    }
    a->lines.append(*got);
    size_t pos = 0;
    for (;;) {
      const auto nl = a->lines.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = a->lines.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() < 7 || line.compare(0, 7, "Session") != 0) continue;
      auto s = SessionOfLine(line);
      if (!s) {
        self->HandleErr(a, s.error(), "Error in readSessionLoop when reading");
        return cancelled();
      }
      // Bytes after the session line may already hold frames and must not be lost. They are copied
      // out before lines is cleared, and ReadFrames takes them first.
      a->leftover = a->lines.substr(pos);
      a->lines.clear();
      a->lines.shrink_to_fit();
      logger.Debug("Left readsession routine");
      // The result needs no check: a failed send has already requested the stop, which ReadFrames
      // notices.
      self->SendAsync(a, fmt::format(kPlay, a->host, *s), "Error when sending metadata play");
      logger.Debug("Left send play");
      self->backoff_.Reset();
      return self->ReadFrames(a);
    }
    // Only the unfinished last line stays, so the limit below applies to a single line and not to
    // the whole answer.
    a->lines.erase(0, pos);
    if (a->lines.size() > self->runner_->options().max_line_bytes) {
      self->HandleErr(a, errors::Error("line too long"), "Error in readSessionLoop when reading");
      return cancelled();
    }
    self->ReadSession(a);
  });
}

void Stream::HandlePayload(const std::shared_ptr<Attempt>& a, std::string_view payload,
                           bool marker) {
  const auto dropped = a->joiner.Dropped();
  // The returned view is valid only until the next Add, so the document is parsed and posted
  // before this method returns.
  auto doc = a->joiner.Add(payload, marker);
  if (a->joiner.Dropped() != dropped) LogDroppedNotification(a->joiner.max());
  if (!doc) return;
  auto e = ParseMetadataEvent(*doc, a->host);
  if (!e) return;  // not metadata, no topic or no data: dropped
  dev_.logger->Debug(fmt::format("Got metdata event: {}", ToJSON(*e).dump()));
  const Device& dev = dev_.device;
  dev_.filter->postMetadataEvent(a->stop.get_token(), dev.serialNumber(), dev.GetSchedules(), *e);
}

void Stream::LogDroppedNotification(std::size_t max) const {
  dev_.logger->Debug(fmt::format(
      "Dropped a notification split over RTP packets for device {}: unfinished or longer than "
      "{} bytes",
      dev_.device.id(), max));
}

void Stream::ReadFrames(const std::shared_ptr<Attempt>& a) {
  const auto token = a->stop.get_token();
  auto handle = [&](std::string_view payload, bool marker) { HandlePayload(a, payload, marker); };
  // What the session reader read past its line goes first, in reads of the scanner's size.
  while (!a->leftover.empty()) {
    // A stop is obeyed between frames, not while the scanner still waits for the rest of one.
    if (token.stop_requested() && !a->scanner.Completing())
      return FramesEnded(a, errors::Fail(errors::Error(ErrCanceledStream)));
    // Feed accepts at most Want() bytes, so 4,000 leftover bytes go in as 1,500, 1,500 and 1,000
    // when no frame is cut. A cut frame makes the next piece exactly its missing rest.
    const size_t n = std::min(a->scanner.Want(), a->leftover.size());
    const std::string chunk = a->leftover.substr(0, n);
    a->leftover.erase(0, n);
    a->scanner.Feed(chunk, handle);
  }
  if (token.stop_requested() && !a->scanner.Completing())
    return FramesEnded(a, errors::Fail(errors::Error(ErrCanceledStream)));
  auto self = shared_from_this();
  // One read per call; the handler feeds it and calls ReadFrames again, by then with no leftover.
  // Want() is asked anew each time because the last Feed may have left a frame to complete.
  a->tunnel->ReadGet(a->scanner.Want(), [self, a](errors::Result<std::string_view> got) {
    if (!got) return self->FramesEnded(a, a->scanner.ReadFailed(got.error()));
    if (got->empty()) return self->FramesEnded(a, a->scanner.End());
    a->scanner.Feed(*got, [&](std::string_view payload, bool marker) {
      self->HandlePayload(a, payload, marker);
    });
    self->ReadFrames(a);
  });
}

// The single exit of the frame phase. An end of input gives no warning, and a cancelled stream
// gives none either because its stop was requested before. SideEnded comes last, as it may end the
// attempt and schedule the next one.
void Stream::FramesEnded(const std::shared_ptr<Attempt>& a, errors::Status st) {
  auto& logger = *dev_.logger;
  if (!st) HandleErr(a, st.error(), "Failed reading metadata event");
  a->stop.request_stop();  // a device that closed its stream is connected again
  logger.Info(fmt::format("Canceled GET RTSP stream for device: {}", dev_.device.id()));
  logger.Debug("Left GET routine");
  SideEnded(a);
}

}  // namespace metadataevents::metadata
