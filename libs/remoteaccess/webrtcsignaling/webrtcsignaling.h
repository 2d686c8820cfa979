// WebRTC sessions opened by remote clients through the cloud signaling service: on
// "initSession" the site offers a data-channel-only peer connection, trickles its candidates
// as "signaling" messages (correlation ID "RAS-<sessionId>"; link-local ones are never sent)
// and applies the client's answer and candidates; every data channel of a session is bridged
// to the site's own HTTPS API (webrtcproxy/bridge.h), and every session reports its ICE
// statistics (stats/stats.h).
//
// A session without an applied answer is removed after setupTimeout; a remote candidate that
// comes before the answer is kept for candidateRetry; at most maxSessions sessions live at
// once (a further initSession is refused). A session replaced under the same ID is told apart
// from its successor by a generation number, so its late state reports touch nothing.
//
//   auto h = std::make_shared<webrtcsignaling::MessageHandler>(options);
//   target::TargetConnect(cfg, {}, {edge, h}, stop);
//
// Thread-safe: HandleMessage runs concurrently; Setup and OnDisconnect one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utils/scheduler.h"
#include "remoteaccess/stats/stats.h"
#include "remoteaccess/target/target.h"
#include "remoteaccess/webrtcproxy/bridge.h"
#include "remoteaccess/webrtcproxy/peer.h"

namespace webrtcsignaling {

struct Options {
  std::shared_ptr<webrtcproxy::API> api;
  std::chrono::milliseconds iceLogInterval = std::chrono::hours(1);  // 0: no statistics task
  std::chrono::milliseconds firstSample = std::chrono::seconds(10);
  bool forceRelay = false;
  // The outgoing proxy text now ("" for none): each new session takes the one selected then.
  std::function<std::string()> networkProxy;
  std::string dataProxyAddress;  // "127.0.0.1:PORT"
  std::chrono::milliseconds setupTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds candidateRetry = std::chrono::seconds(5);
  int maxSessions = 32;
  std::size_t maxPendingCandidates = 64;  // remote candidates held per session before the answer
  webrtcproxy::BridgeLimits bridges;
  // The timers (set-up deadline, candidate retry, statistics): empty for the process's
  // scheduler; tests hand in a manual one and advance it.
  utils::Scheduler* scheduler = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock
};

// TARN_SC_WEBRTC_MAX_SESSIONS and the bridge limits; the rest at their defaults.
Options OptionsFromEnv();

class MessageHandler final : public target::MessageHandler,
                             public std::enable_shared_from_this<MessageHandler> {
 public:
  explicit MessageHandler(Options options);
  ~MessageHandler() override;

  std::pair<bool, errors::Status> HandleMessage(std::string_view message) override;
  bool MayClaim(std::string_view type) const override {
    return type == "signaling" || type == "initSession";
  }
  void OnDisconnect() override;
  errors::Status Setup(std::stop_token stop, signalingservice::SignalingServiceWriter& writer,
                       const std::string& org_id, const std::string& target_id) override;
  int SessionCount() const;
  int LiveBridges() const { return bridges_.Live(); }

  struct Session;

 private:
  struct Writer;
  errors::Status AddNewSession(const std::string& session_id, const std::string& client_id,
                               std::vector<webrtcproxy::ICEServer> servers);
  errors::Status HandleAnswer(const std::string& session_id, const std::string& sdp);
  errors::Status HandleICECandidate(const std::string& session_id,
                                    webrtcproxy::ICECandidateInit candidate);
  void WriteICECandidate(const std::shared_ptr<Session>& s, const webrtcproxy::ICECandidate& c);
  void OnState(const std::string& id, std::uint64_t generation,
               webrtcproxy::PeerConnectionState st);
  void Watchdog(const std::string& id, std::uint64_t generation);
  void GiveUpCandidates(const std::shared_ptr<Session>& s);
  void Sample(const std::weak_ptr<Session>& s);
  // Removes the session stored under id (only that generation, when given).
  void RemoveSession(const std::string& id, std::uint64_t generation = 0);
  void EndSession(const std::shared_ptr<Session>& s, bool report);
  // The end-of-session statistics, once the bridges have ended or the deadline has passed.
  void Report(const std::shared_ptr<Session>& s, std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<Session> Find(const std::string& id) const;
  // Runs job once after delay on the scheduler (not once the handler is gone).
  void After(std::chrono::milliseconds delay, std::function<void()> job);

  Options opt_;
  webrtcproxy::Bridges bridges_;
  mutable std::shared_mutex session_mu_;  // guards sessions_, reserved_, generation_
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  int reserved_ = 0;  // sessions being made, counted against maxSessions
  std::uint64_t generation_ = 0;
  std::mutex conn_mu_;  // guards the connection's fields below
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<stats::CloudLogger> cloud_;
  bool in_use_ = false;
  std::mutex timers_mu_;
  std::vector<utils::Periodic> timers_;  // last: stopped before the members their runs use
};

}  // namespace webrtcsignaling
