// One device's metadata stream: RTSP tunnelled in HTTP (a GET side carrying the device's
// answers and interleaved RTP frames, a POST side carrying DESCRIBE, SETUP and PLAY), each
// event notification handed to the schedule filter. Attempts repeat with a back-off until the
// stream's context ends; the end of the context also ends a back-off wait at once.
//
// No thread per stream: with the tunnel's digester (HandlerDigester) every attempt runs on
// the StreamRunner's tunnel loop, a few threads for all streams; a stream waiting for its
// next attempt holds only a timer on that loop. Another Digester blocks, so its live attempts
// hold two threads each of the runner's bounded pool (GET reader, POST copier). When every
// slot is taken, a stream waits its back-off and tries again.
//
// Thread-safety: Start, Stop and Wait may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/utils/pool.h"
#include "base/utils/settings.h"
#include "metadataevents/asynctunnel/asynctunnel.h"
#include "metadataevents/httpnet/httpnet.h"
#include "metadataevents/metadata/metadata.h"
#include "metadataevents/metadata/schedules.h"
#include "metadataevents/stream/backoff.h"
#include "metadataevents/stream/device.h"

namespace metadataevents::metadata {

// The tunnel, as the stream uses it.
class Digester {
 public:
  virtual ~Digester() = default;
  virtual errors::Result<httpnet::Response> DoDigestAuth(
      httpnet::Request req, const std::string& username,
      const std::function<std::string()>& getPassword) = 0;
  // The bounds of a tunnel the stream may run on the tunnel loop instead of calling
  // DoDigestAuth; null: the digester's blocking calls are used.
  virtual const httpnet::Limits* loopLimits() const { return nullptr; }
};

class HandlerDigester final : public Digester {
 public:
  explicit HandlerDigester(std::shared_ptr<httpnet::DigestHandler> h) : h_(std::move(h)) {}
  errors::Result<httpnet::Response> DoDigestAuth(
      httpnet::Request req, const std::string& username,
      const std::function<std::string()>& getPassword) override {
    return h_->DoDigestAuth(std::move(req), username, getPassword);
  }
  const httpnet::Limits* loopLimits() const override { return &h_->limits(); }

 private:
  std::shared_ptr<httpnet::DigestHandler> h_;
};

// Settings TARN_SC_METADATA_LIVE_STREAMS, TARN_SC_METADATA_TUNNEL_THREADS,
// TARN_SC_METADATA_MAX_SESSION_LINE_BYTES, TARN_SC_METADATA_SCHEDULE_RETRIES and
// TARN_SC_METADATA_MAX_EVENT_BYTES.
struct RunnerOptions {
  std::size_t live_streams = 4096;       // attempts at once: a safety limit above the fleet
  std::size_t tunnel_threads = 2;        // the tunnel loop's threads, for every stream
  std::size_t max_line_bytes = 8 << 10;  // an RTSP answer line on the GET side
  // A notification joined from several RTP packets (one packet holds at most 64 KiB).
  std::size_t max_event_bytes = 64 << 10;
  std::size_t blocking_streams = 256;  // attempts at once through a blocking Digester
  // Schedule fetch retries at once (each blocks on the cloud); their back-offs are timers.
  std::size_t schedule_retries = 4;
};
RunnerOptions RunnerOptionsFromSettings(const utils::SettingLookup& lookup);

// The threads of every stream. Outlives the streams; Stop after they have ended.
class StreamRunner {
 public:
  explicit StreamRunner(RunnerOptions options = {});
  ~StreamRunner();
  void Stop();
  std::size_t Live() const;
  const RunnerOptions& options() const { return options_; }

  bool TakeSlot(bool blocking = true);
  void ReleaseSlot(bool blocking = true);
  utils::WorkerPool& pool() { return pool_; }
  // Schedule fetch retries: a cloud that does not answer holds these few threads only.
  utils::WorkerPool& retries() { return retries_; }
  httpnet::TunnelLoop& loop() { return *loop_; }

 private:
  RunnerOptions options_;
  mutable std::mutex mu_;
  std::size_t live_ = 0;
  std::size_t blocking_ = 0;
  utils::WorkerPool pool_;
  utils::WorkerPool retries_;
  std::unique_ptr<httpnet::TunnelLoop> loop_;
};

struct streamDevice {
  Device device;
  std::shared_ptr<Digester> digester;
  std::shared_ptr<const Filter> filter;  // holds the event sender and the nice names
  std::shared_ptr<CustomLogger> logger;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Runs attempts until ctx ends (StartMetadataStreamRoutineWithRetry).
  static std::shared_ptr<Stream> Start(std::shared_ptr<StreamRunner> runner, streamDevice dev,
                                       std::stop_token ctx,
                                       std::function<double()> random = nullptr);
  ~Stream();
  // Until the last attempt has ended after ctx ended; false on time-out.
  bool Wait(std::chrono::milliseconds timeout);
  bool Done() const;
  uint64_t Attempts() const;
  backoff::Backoff& backoffForTest() { return backoff_; }

  struct Attempt;

 private:
  Stream(std::shared_ptr<StreamRunner> runner, streamDevice dev, std::stop_token ctx);
  void Next();
  void AttemptEnded();
  void OnStop();
  void WaitThenNext();
  void postRoutine(Attempt& a, const std::string& cookie, const std::string& url);
  void MarkDone();
  // The attempt on the tunnel loop: each step runs on its tunnel's strand.
  void RunAsync(std::shared_ptr<Attempt> a, const httpnet::Limits& limits);
  void OnGetStatus(const std::shared_ptr<Attempt>& a, errors::Result<int> status);
  void ReadSession(const std::shared_ptr<Attempt>& a);
  void ReadFrames(const std::shared_ptr<Attempt>& a);
  void HandlePayload(const std::shared_ptr<Attempt>& a, std::string_view payload, bool marker);
  void LogDroppedNotification(std::size_t max) const;
  void FramesEnded(const std::shared_ptr<Attempt>& a, errors::Status st);
  void SideEnded(const std::shared_ptr<Attempt>& a);
  bool SendAsync(const std::shared_ptr<Attempt>& a, const std::string& cmd, std::string_view what);
  void HandleErr(const std::shared_ptr<Attempt>& a, const errors::Error& err,
                 std::string_view what);

  std::shared_ptr<StreamRunner> runner_;
  streamDevice dev_;
  std::stop_token ctx_;
  backoff::Backoff backoff_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Attempt> attempt_;
  bool done_ = false;
  uint64_t attempts_ = 0;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::shared_ptr<httpnet::TunnelLoop::Timer> wait_;  // the back-off wait under way
};

// The session of an RTSP "Session" answer line, or an error when it has no usable one.
errors::Result<std::string> SessionOfLine(const std::string& line);

}  // namespace metadataevents::metadata
