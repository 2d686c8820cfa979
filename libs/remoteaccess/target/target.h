// The site's registration as a target at the cloud signaling service: one WebSocket per
// registration, a signed token in the URL, pings every 15 s, a read deadline of 30 s that each
// pong and each message moves on, and the received messages dispatched to the message handlers
// (the first that claims a message handles it) on a bounded pool of workers; the read loop
// waits while the pool's queue is full or the messages not yet handled hold too many bytes.
//
//   target::Config c{.TargetID = site, .OrgID = org, .SignalingAddr = "wss://host/target",
//                    .NetworkProxy = proxy, .Signer = *target::NewJwtSigner(pem)};
//   auto st = target::TargetConnect(c, on_registered, {edge, webrtc}, stop);  // blocks
//
// At most one target is registered per process: a TargetConnect that meets a registered
// target fails with ErrTargetAlreadyRunning (the caller retries later). TargetConnect returns
// the registration's first error: a read failure or time-out, a close from the service, a
// failed ping or write, or ErrCanceled when stop was requested or TargetDisconnect was called.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "remoteaccess/signalingservice/signalingservice.h"
#include "remoteaccess/target/signer.h"

namespace target {

inline const errors::Sentinel ErrTargetAlreadyRunning{"Target already running"};
inline const errors::Sentinel ErrCanceled{"context canceled"};

// What the loops use of a connection.
class ReaderWriter : public signalingservice::SignalingServiceWriter {
 public:
  virtual errors::Result<std::string> ReadMessage() = 0;
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual errors::Status WritePing() = 0;
  virtual void SetPongHandler(std::function<void()> handler) = 0;
  virtual void Close() = 0;
};

// stop ends a dial in progress.
using DialFunc = std::function<errors::Result<std::unique_ptr<ReaderWriter>>(
    const std::string& proxy, const std::string& url, std::stop_token stop)>;

// The real dial (signalingservice::Dial) with these settings.
DialFunc SignalingDialer(signalingservice::DialSettings settings);

struct Timing {
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds ping_interval = std::chrono::seconds(15);
  std::size_t message_workers = 4;
  std::size_t message_queue = 64;  // messages read but not yet handled
  // Their bytes, the ones being handled included; a larger message waits until none is held.
  std::size_t message_queue_bytes = 16 * 1024 * 1024;
};

struct Config {
  std::string TargetID;
  std::string OrgID;
  std::string SignalingAddr;  // "wss://host/target"
  std::string NetworkProxy;   // "" for none
  std::shared_ptr<::target::Signer> Signer;
  DialFunc Dial;  // empty: SignalingDialer({})
  struct Timing Timing;
};

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // handled = true for every message type the handler owns; the error is only logged.
  virtual std::pair<bool, errors::Status> HandleMessage(std::string_view message) = 0;
  // false for a "type" the handler never claims: it is not asked, and the message is not
  // parsed once more to be refused.
  virtual bool MayClaim(std::string_view type) const {
    (void)type;
    return true;
  }
  // The registration has ended.
  virtual void OnDisconnect() = 0;
  // At the start of each registration; stop is requested when it ends.
  virtual errors::Status Setup(std::stop_token stop,
                               signalingservice::SignalingServiceWriter& writer,
                               const std::string& org_id, const std::string& target_id) = 0;
};

// The registration URL (its token included); never log it.
errors::Result<std::string> RegistrationURL(const Config& config);

errors::Status TargetConnect(const Config& config, std::function<void()> on_registered,
                             const std::vector<std::shared_ptr<MessageHandler>>& handlers,
                             std::stop_token stop = {});

// Ends the process's registered target, if any.
void TargetDisconnect();

}  // namespace target
