// One device's metadata stream: RTSP tunnelled in HTTP (a GET side carrying the device's
// answers and interleaved RTP frames, a POST side carrying DESCRIBE, SETUP and PLAY), each
// event notification handed to the schedule filter. Attempts repeat with a back-off until the
// stream's context ends; the end of the context also ends a back-off wait at once.
//
// No thread per stream: the tunnel's reads are blocking, so a live attempt holds two threads
// of the shared StreamRunner's bounded pool (GET reader, POST copier) and nothing else; a
// stream waiting for its next attempt holds only a timer entry. When every slot is taken, a
// stream waits its back-off and tries again.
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

#include "metadataevents/httpnet/httpnet.h"
#include "metadataevents/metadata/metadata.h"
#include "metadataevents/metadata/schedules.h"
#include "metadataevents/stream/backoff.h"
#include "metadataevents/stream/device.h"
#include "pkg/utils/pool.h"
#include "pkg/utils/settings.h"

namespace metadataevents::metadata {

// The tunnel, as the stream uses it.
class Digester {
 public:
  virtual ~Digester() = default;
  virtual errors::Result<httpnet::Response> DoDigestAuth(
      httpnet::Request req, const std::string& username,
      const std::function<std::string()>& getPassword) = 0;
};

class HandlerDigester final : public Digester {
 public:
  explicit HandlerDigester(std::shared_ptr<httpnet::DigestHandler> h) : h_(std::move(h)) {}
  errors::Result<httpnet::Response> DoDigestAuth(
      httpnet::Request req, const std::string& username,
      const std::function<std::string()>& getPassword) override {
    return h_->DoDigestAuth(std::move(req), username, getPassword);
  }

 private:
  std::shared_ptr<httpnet::DigestHandler> h_;
};

// Settings TARN_SC_METADATA_LIVE_STREAMS and TARN_SC_METADATA_MAX_SESSION_LINE_BYTES.
struct RunnerOptions {
  std::size_t live_streams = 256;        // attempts at once; two threads each
  std::size_t max_line_bytes = 8 << 10;  // an RTSP answer line on the GET side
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

  bool TakeSlot();
  void ReleaseSlot();
  utils::WorkerPool& pool() { return pool_; }

 private:
  RunnerOptions options_;
  mutable std::mutex mu_;
  std::size_t live_ = 0;
  utils::WorkerPool pool_;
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
};

// The session of an RTSP "Session" answer line, or an error when it has no usable one.
errors::Result<std::string> SessionOfLine(const std::string& line);

}  // namespace metadataevents::metadata
