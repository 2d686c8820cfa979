// The WebRTC stack as the remote-access library uses it: an offering peer connection with data
// channels, trickled candidates, its state, and the selected candidate pair. The GStreamer
// implementation (gst.h) is the product's; tests use fakes of these interfaces.
//
// Thread contract: every method may be called from any thread except from inside one of the
// object's own callbacks where noted. Callbacks run on the stack's callback thread (one for
// all peer connections of the process), never on a network thread, and one at a time; a
// callback must not wait for another callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace webrtcproxy {

struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // never logged
};

enum class ICETransportPolicy { kAll, kRelay };

struct Configuration {
  std::vector<ICEServer> iceServers;
  ICETransportPolicy iceTransportPolicy = ICETransportPolicy::kAll;
};

// The W3C candidate-init form.
struct ICECandidateInit {
  std::string candidate;  // "candidate:..." attribute text
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> sdpMid;
};

// A gathered local candidate.
struct ICECandidate {
  std::string address;  // the connection address of the candidate line
  ICECandidateInit init;
};

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
std::string_view StateName(PeerConnectionState s);

// One end of the selected (nominated) candidate pair.
struct CandidateStats {
  std::string id;
  std::string candidateType;  // "host", "srflx", "prflx", "relay"
  std::string networkType;    // "udp4", "udp6", "tcp4", "tcp6"
  std::string address;
};

struct CandidatePairStats {
  std::string state;  // "succeeded" once nominated and working
  bool nominated = false;
  std::string localCandidateId, remoteCandidateId;
};

struct StatsReport {
  std::vector<CandidatePairStats> pairs;
  std::vector<CandidateStats> candidates;  // local and remote
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string Label() const = 0;
  virtual bool IsOpen() const = 0;
  // One message; bytes the stack could not queue give an error.
  virtual errors::Status Send(std::string_view bytes) = 0;
  virtual std::uint64_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(std::uint64_t bytes) = 0;
  // OnMessage runs on the stack's network thread (so that the bytes need no copy to another
  // thread before the receiver queues them): it must not block. Messages that came before the
  // first handler was set are held and given to it first, from within that OnMessage call.
  virtual void OnMessage(std::function<void(std::string_view)> handler) = 0;
  virtual void OnOpen(std::function<void()> handler) = 0;
  virtual void OnClose(std::function<void()> handler) = 0;
  virtual void OnBufferedAmountLow(std::function<void()> handler) = 0;
  virtual void Close() = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Handlers are installed before the offer is made so that nothing is missed. A local
  // candidate handler gets std::nullopt at the end of gathering.
  virtual void OnICECandidate(std::function<void(std::optional<ICECandidate>)> handler) = 0;
  virtual void OnICEConnectionStateChange(std::function<void(std::string_view)> handler) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;

  virtual errors::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label) = 0;
  // Creates the offer and sets it as the local description (gathering starts); its SDP text.
  virtual errors::Result<std::string> CreateOfferAndSetLocal() = 0;
  virtual errors::Status SetRemoteAnswer(const std::string& sdp) = 0;
  virtual bool HasRemoteDescription() const = 0;
  virtual errors::Status AddICECandidate(const ICECandidateInit& candidate) = 0;
  // The selected pair, when there is one.
  virtual StatsReport GetStats() = 0;
  // Idempotent; after it no callback runs. Must not be called from the object's callbacks
  // while they are being delivered on the network thread (OnMessage).
  virtual errors::Status Close() = 0;
};

// The HTTP proxy TURN over TCP is carried through (already resolved to an IP address).
struct ProxySettings {
  std::string ip;
  int port = 0;
  std::string username, password;  // never logged
};

// Per-process settings of the stack.
struct StackSettings {
  // Addresses gathered in addition to the host's interfaces (the loopback address in tests;
  // the stack otherwise leaves loopback out).
  std::vector<std::string> extraLocalAddresses;
  // What a remote channel may receive before its message handler is installed; more closes it.
  std::size_t heldMessageBytes = 4 * 1024 * 1024;
  // How long one step (offer, local or remote description) may wait for the stack's answer.
  std::chrono::milliseconds stepTimeout = std::chrono::seconds(10);
};

class API {
 public:
  virtual ~API() = default;
  virtual errors::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      const Configuration& config, const std::optional<ProxySettings>& proxy) = 0;
};

}  // namespace webrtcproxy
