// The bridge between a session's data channels and the site's own HTTPS API: every bridged
// channel gets a TCP connection of its own to the local address, and the bytes pass unchanged
// both ways (the remote client speaks TLS and HTTP through the channel).
//
// All bridges of a Bridges share one event loop run by a small fixed number of threads
// (BridgeLimits::threads); a channel holds no thread of its own. The stack's network thread
// only queues received messages: each channel's inbound queue holds at most
// inboundQueueBytes, and a channel whose queue overflows (the API does not read) is closed
// alone. Sends are at most copyBufferBytes each; the API is not read while more than
// highWaterBytes are buffered, until the stack reports the buffered amount down to
// lowWaterBytes, or the channel closes.
//
// Thread-safe. Bridges::~Bridges (or Stop) ends every bridge and joins the loop's threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "remoteaccess/webrtcproxy/peer.h"

namespace webrtcproxy {

class StatsCollector {
 public:
  virtual ~StatsCollector() = default;
  virtual void CollectBytes(std::int64_t count) = 0;
};

struct BridgeLimits {
  std::size_t copyBufferBytes = 32 * 1024;
  std::uint64_t highWaterBytes = 10'240'000;
  std::uint64_t lowWaterBytes = 10'240;
  std::size_t inboundQueueBytes = 4 * 1024 * 1024;
  int maxChannels = 16;  // bridged channels of one session at once
  int threads = 2;       // the event loop's, for all channels of all sessions
  // Opening the connection to the API; a full listen queue would otherwise hold the caller
  // for the system's whole SYN retry time.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
};

// TARN_SC_WEBRTC_CHANNEL_QUEUE_BYTES, TARN_SC_WEBRTC_MAX_CHANNELS, TARN_SC_WEBRTC_BRIDGE_THREADS,
// TARN_SC_WEBRTC_CONNECT_TIMEOUT.
BridgeLimits BridgeLimitsFromEnv();

// Where one session's channels go.
struct BridgeTarget {
  std::stop_token session;   // its end ends the session's bridges
  std::string localAddress;  // "127.0.0.1:PORT"
  std::shared_ptr<StatsCollector> collector;
  std::shared_ptr<std::atomic<int>> channels = std::make_shared<std::atomic<int>>(0);
};

class Bridges {
 public:
  explicit Bridges(BridgeLimits limits = {});
  ~Bridges();
  Bridges(const Bridges&) = delete;
  Bridges& operator=(const Bridges&) = delete;

  // proxyLocalConn: opens the TCP connection now and bridges the channel on the event loop.
  // A failed dial is warned about ("Could not dial, %s"), closes the channel and is returned.
  errors::Status ProxyLocalConn(const BridgeTarget& target, std::shared_ptr<DataChannel> dc);
  // Ends every bridge and joins the loop's threads; later bridges are refused.
  void Stop();
  // Bridges running; a bridge's bytes are counted and its channel closed before it leaves.
  int Live() const;
  const BridgeLimits& Limits() const { return limits_; }

  struct Loop;

 private:
  BridgeLimits limits_;
  std::shared_ptr<Loop> loop_;
};

// A random version-4 UUID in its 36-character text form.
errors::Result<std::string> GetUUID();

// The site's bridged channel of a session, labelled with a new UUID.
errors::Status CreateDataChannel(Bridges& bridges, const BridgeTarget& target, PeerConnection& pc);

// The handler for channels the remote peer opens: each is bridged; a failure is warned about.
std::function<void(std::shared_ptr<DataChannel>)> GenDataChannelProxyCb(Bridges& bridges,
                                                                        BridgeTarget target);

}  // namespace webrtcproxy
