// The edge link: HTTP requests that the cloud tunnels over the signaling connection
// ("downlinkRequest" messages), sent to the site's own HTTPS API, to the local device-access
// service ("zemra/..."), to a schedule reload of the metadata-event component
// ("metadata-events/reload") or refused ("kvx/..."), and answered with "downlinkResponse"
// messages (split into 92,160-byte messages when large). A request too large for one message
// arrives in numbered chunks that are put back in order and streamed into the local request.
//
//   auto h = std::make_shared<edgelink::MessageHandler>("https://127.0.0.1:37443",
//                                                       "http://127.0.0.1:4144", updater,
//                                                       settings);
//   target::TargetConnect(config, nullptr, {h, webrtc}, stop);
//
// Limits (Settings): a single-message request ends after 60 s; at most 16 run at once and 64
// wait (32 MiB of bodies), beyond that a request is answered 503; a chunked request must
// finish within 30 s of its chunk 0; at most 64 chunked requests are collected at once, each
// holding at most 128 chunks or 16 MiB not yet sent on, and 64 MiB all together (beyond it
// the oldest request is refused); answers over 10,240,000 bytes are refused. The site's API is
// reached only when it presents the pinned certificate.
//
// Thread-safety: HandleMessage may be called from many threads at once; Setup and
// OnDisconnect are called by the signaling target's connection task, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors/errors.h"
#include "remoteaccess/target/target.h"

namespace edgelink {

struct DeviceIdentity {
  std::string ID;
  std::string SerialNumber;
};

// The metadata-event component's schedule reloads.
class SchedulesUpdater {
 public:
  virtual ~SchedulesUpdater() = default;
  virtual void UpdateAllSchedules() = 0;
  virtual errors::Status UpdateSchedules(const DeviceIdentity& device) = 0;
};

// Does nothing and never fails.
std::shared_ptr<SchedulesUpdater> NopSchedulesUpdater();

// The local request's deadline passed / it was cancelled (the error kinds of the answers).
inline const errors::Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline const errors::Sentinel ErrCanceled{"context canceled"};

inline constexpr std::size_t kMaxAnswerBytes = 10240000;
inline constexpr std::size_t kAnswerChunkBytes = 92160;

struct Settings {
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);  // single-message requests
  std::size_t workers = 16;                    // single-message requests at once
  std::size_t queue = 64;                      // waiting for a worker
  std::size_t queue_bytes = 32 * 1024 * 1024;  // request bodies waiting for a worker
  std::chrono::milliseconds chunked_timeout =
      std::chrono::seconds(30);  // from chunk 0 to the answer
  std::chrono::milliseconds sweep_interval = std::chrono::seconds(60);
  std::size_t max_sessions = 64;      // chunked requests collected at once
  std::size_t max_held_chunks = 128;  // per chunked request
  std::size_t max_held_bytes = 16 * 1024 * 1024;
  // Held by all chunked requests together; beyond it the oldest is refused.
  std::size_t max_total_held_bytes = 64 * 1024 * 1024;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds disconnected_limit = std::chrono::seconds(15);
  // The only certificate accepted from the site's HTTPS API (PEM; the first block counts).
  std::string api_certificate_pem;
  // The clock of the reconnection rule (tests).
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class MessageHandler final : public target::MessageHandler {
 public:
  // downlinkAddr: "https://127.0.0.1:PORT"; fenkAddr: the device-access service ("" = not
  // enabled); mes: nullptr for the no-op.
  MessageHandler(std::string downlinkAddr, std::string fenkAddr,
                 std::shared_ptr<SchedulesUpdater> mes, Settings settings = {});
  ~MessageHandler() override;

  errors::Status Setup(std::stop_token stop, signalingservice::SignalingServiceWriter& writer,
                       const std::string& org_id, const std::string& target_id) override;
  std::pair<bool, errors::Status> HandleMessage(std::string_view message) override;
  bool MayClaim(std::string_view type) const override { return type == "downlinkRequest"; }
  void OnDisconnect() override;

  // Views for log lines and tests.
  struct Stats {
    std::size_t requests = 0;  // single-message requests queued or running
    std::size_t sessions = 0;  // chunked requests known (collecting, running or finished)
    std::size_t held_chunks = 0;
    std::size_t held_bytes = 0;
    std::size_t total_held_bytes = 0;  // also the payload each running request is reading
  };
  Stats Snapshot();
  // Forgets the chunked requests that are over and older than the chunked time-out (the
  // sweep, which also runs every sweep_interval).
  void Sweep();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace edgelink
