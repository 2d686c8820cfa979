#include "remoteaccess/webrtcsignaling/webrtcsignaling.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/utils/pool.h"
#include "base/utils/settings.h"
#include "remoteaccess/initsession/initsession.h"
#include "remoteaccess/log/log.h"
#include "remoteaccess/signalingservice/boundedjson.h"
#include "remoteaccess/webrtcproxy/webrtcproxy.h"

namespace webrtcsignaling {

using nlohmann::json;
using nlohmann::ordered_json;
using webrtcproxy::PeerConnectionState;

namespace {

std::string CorrID(const std::string& session_id) {
  return fmt::format("{}-{}", "RAS", session_id);
}

ordered_json SignalingMsg(const std::string& client_id, ordered_json data,
                          const std::string& session_id) {
  ordered_json m;
  m["type"] = "signaling";
  m["clientId"] = client_id;
  m["data"] = std::move(data);
  m["correlationId"] = CorrID(session_id);
  return m;
}

std::string DurationText(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 3600 && s % 60 == 0) return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

Options OptionsFromEnv() {
  Options o;
  o.maxSessions =
      static_cast<int>(utils::MustEnvVarInt("TARN_SC_WEBRTC_MAX_SESSIONS", o.maxSessions, 1));
  o.bridges = webrtcproxy::BridgeLimitsFromEnv();
  return o;
}

// The writer of one signaling connection; cleared when the connection ends so that late
// callbacks of its sessions find it gone.
struct MessageHandler::Writer {
  std::mutex mu;
  signalingservice::SignalingServiceWriter* w = nullptr;
  errors::Status Write(const ordered_json& j) {
    std::lock_guard l(mu);
    if (!w) return errors::Fail("the signaling connection is closed");
    // As text: the members go out in the order they were built.
    return w->WriteJSONText(j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
  void Clear() {
    std::lock_guard l(mu);
    w = nullptr;
  }
};

struct MessageHandler::Session {
  std::string id, clientId;
  std::uint64_t generation = 0;
  std::shared_ptr<Writer> writer;
  std::shared_ptr<stats::CloudLogger> cloud;
  std::shared_ptr<webrtcproxy::PeerConnection> pc;
  std::shared_ptr<stats::PeerConnectionLogger> stats;
  webrtcproxy::BridgeTarget bridge;
  std::stop_source ctx;  // the session context
  std::chrono::steady_clock::time_point start;
  std::atomic<bool> ended{false}, logging{false};
  std::mutex mu;  // guards answered and pending
  bool answered = false;
  struct Pending {
    webrtcproxy::ICECandidateInit c;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Pending> pending;
};

MessageHandler::MessageHandler(Options options) : opt_(std::move(options)), bridges_(opt_.bridges) {
  if (!opt_.scheduler) opt_.scheduler = &utils::Scheduler::Process();
  if (!opt_.now) opt_.now = [] { return std::chrono::steady_clock::now(); };
}

MessageHandler::~MessageHandler() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::unique_lock l(session_mu_);
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) {
    (void)s->pc->Close();
    EndSession(s, false);
  }
  bridges_.Stop();
}

errors::Status MessageHandler::Setup(std::stop_token,
                                     signalingservice::SignalingServiceWriter& writer,
                                     const std::string& org_id, const std::string& target_id) {
  std::lock_guard l(conn_mu_);
  if (in_use_) return errors::Fail("webrtc message handler is already in use");
  writer_ = std::make_shared<Writer>();
  writer_->w = &writer;
  cloud_ = std::make_shared<stats::CloudLogger>(
      [w = writer_](const ordered_json& j) { return w->Write(j); }, org_id, target_id);
  in_use_ = true;
  return {};
}

void MessageHandler::OnDisconnect() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::unique_lock l(session_mu_);
    all.swap(sessions_);
    for (auto& [id, s] : all)
      if (auto st = s->pc->Close(); !st)
        ralog::Infof("Failed to close session, err: {}", st.error());
  }
  for (auto& [id, s] : all) EndSession(s, false);  // the connection is gone: no report
  std::lock_guard l(conn_mu_);
  if (writer_) writer_->Clear();
  in_use_ = false;
}

int MessageHandler::SessionCount() const {
  std::shared_lock l(session_mu_);
  return static_cast<int>(sessions_.size());
}

std::pair<bool, errors::Status> MessageHandler::HandleMessage(std::string_view message) {
  const std::string type = webrtcproxy::MsgType(message);
  if (type == "signaling") {
    auto j = signalingservice::ParseJSON(message);
    if (j.is_discarded() || !j.is_object())
      return {true, errors::Fail("failed to read signal: invalid JSON")};
    auto data = j.find("data");
    if (data == j.end() || !data->is_object())
      return {true, errors::Fail("failed to read signaling data: missing or not an object")};
    try {
      std::string session_id = data->value("sessionId", "");
      std::string sdp;
      if (auto a = data->find("sdpAnswer"); a != data->end() && a->is_object())
        sdp = a->value("sdp", "");
      if (!sdp.empty()) {
        if (auto st = HandleAnswer(session_id, sdp); !st) {
          ralog::Warnf("Failed to handle answer, removing session: {}", st.error());
          RemoveSession(session_id);
          return {true, st};
        }
        return {true, {}};
      }
      if (auto c = data->find("candidate"); c != data->end() && c->is_object()) {
        std::string text = c->value("candidate", "");
        if (!text.empty()) {
          webrtcproxy::ICECandidateInit init{
              .candidate = text,
              .sdpMLineIndex = c->value("sdpMLineIndex", std::uint16_t{0}),
              .sdpMid = c->value("sdpMid", std::string())};
          return {true, HandleICECandidate(session_id, std::move(init))};
        }
      }
      ralog::Infof("Received unsupported signal data: {}", ralog::PeerText(data->dump()));
      return {true, {}};
    } catch (const json::exception& e) {
      return {true, errors::Failf("failed to read signaling data: {}", e.what())};
    }
  }
  if (type == "initSession") {
    ralog::Debugf("Handling target ice config response");
    auto j = signalingservice::ParseJSON(message);
    std::string client_id;
    initsession::Data data;
    std::vector<webrtcproxy::ICEServer> servers;
    try {
      client_id = j.value("clientId", "");
      if (auto d = j.find("data"); d != j.end() && !d->is_null()) d->get_to(data);
      std::vector<initsession::ICEServer> turn, stun;
      if (auto t = j.find("turnServers"); t != j.end() && !t->is_null()) t->get_to(turn);
      if (auto s = j.find("stunServers"); s != j.end() && !s->is_null()) s->get_to(stun);
      for (auto& t : turn)
        servers.push_back({.urls = t.urls, .username = t.username, .credential = t.password});
      for (auto& s : stun) servers.push_back({.urls = s.urls});
    } catch (const json::exception& e) {
      return {true, errors::Failf("failed to read init session: {}", e.what())};
    }
    if (data.sessionRequest.sessionType != "data" || data.sessionId.empty()) {
      ralog::Warnf("Received unsupported init session data: {}",
                   ralog::PeerText(j.value("data", json::object()).dump()));
      return {true, {}};
    }
    if (auto st = AddNewSession(data.sessionId, client_id, std::move(servers)); !st)
      return {true, errors::Wrap(st.error(), "signaling routine failed to add session")};
    ralog::Debugf("Added new session: {}", data.sessionId);
    return {true, {}};
  }
  return {false, {}};
}

errors::Status MessageHandler::AddNewSession(const std::string& session_id,
                                             const std::string& client_id,
                                             std::vector<webrtcproxy::ICEServer> servers) {
  const auto start = opt_.now();
  std::shared_ptr<Writer> writer;
  std::shared_ptr<stats::CloudLogger> cloud;
  {
    std::lock_guard l(conn_mu_);
    writer = writer_;
    cloud = cloud_;
  }
  if (!writer) return errors::Fail("failed to add new session: not connected");
  auto s = std::make_shared<Session>();
  {
    std::unique_lock l(session_mu_);
    const bool replaces = sessions_.count(session_id) > 0;
    if (!replaces && static_cast<int>(sessions_.size()) + reserved_ >= opt_.maxSessions) {
      l.unlock();
      ralog::Warnf("Refused session {}: {} sessions are live", session_id, opt_.maxSessions);
      return errors::Failf("failed to add new session: at most {} sessions may be live",
                           opt_.maxSessions);
    }
    ++reserved_;
    s->generation = ++generation_;
  }
  auto unreserve = [&] {
    std::unique_lock l(session_mu_);
    --reserved_;
  };
  s->id = session_id;
  s->clientId = client_id;
  s->writer = writer;
  s->cloud = cloud;
  s->start = start;

  webrtcproxy::Configuration config{
      .iceServers = std::move(servers),
      .iceTransportPolicy = opt_.forceRelay ? webrtcproxy::ICETransportPolicy::kRelay
                                            : webrtcproxy::ICETransportPolicy::kAll};
  std::weak_ptr<MessageHandler> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  auto made = webrtcproxy::NewOfferer(
      *opt_.api, config,
      [weak, ws](std::optional<webrtcproxy::ICECandidate> c) {
        auto h = weak.lock();
        auto sess = ws.lock();
        if (h && sess && c) h->WriteICECandidate(sess, *c);
      },
      opt_.networkProxy ? opt_.networkProxy() : "");
  if (!made) {
    unreserve();
    return errors::Wrap(errors::Error::Wrap(made.error(), "failed to create session connection"),
                        "failed to add new session");
  }
  s->pc = made->first;
  const std::string& offer_sdp = made->second;

  // Stored before the offer goes out, so that a quick answer finds its session.
  {
    std::unique_lock l(session_mu_);
    --reserved_;
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
      auto old = it->second;
      if (old->logging) old->stats->CollectIceStats();  // the pair, while the stack still has it
      if (auto st = old->pc->Close(); !st)
        ralog::Infof("Failed to close old session, err: {}", st.error());
      it->second = s;
      l.unlock();
      EndSession(old, true);
    } else {
      sessions_[session_id] = s;
    }
  }

  ordered_json offer;
  offer["sessionId"] = session_id;
  offer["sdpOffer"] = {{"sdp", offer_sdp}};
  auto msg = SignalingMsg(client_id, std::move(offer), session_id);
  ralog::Debugf("writing offer: {}",
                msg.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  if (auto st = writer->Write(msg); !st) {
    RemoveSession(session_id, s->generation);
    return errors::Wrap(errors::Error::Wrap(st.error(), "write offer error"),
                        "failed to add new session");
  }
  ralog::Debugf("sent offer to {}", client_id);
  ralog::Debugf("Created new session: {}", session_id);

  std::weak_ptr<webrtcproxy::PeerConnection> wpc = s->pc;
  std::vector<stats::PeerConnectionLogger::ItemLogger> loggers;
  if (cloud) loggers.push_back([cloud](const stats::LogItem& i) { cloud->Log(i); });
  loggers.push_back([](const stats::LogItem& i) { stats::Log(i); });
  s->stats = std::make_shared<stats::PeerConnectionLogger>(
      [wpc]() -> std::optional<webrtcproxy::StatsReport> {
        if (auto pc = wpc.lock()) return pc->GetStats();
        return std::nullopt;
      },
      std::move(loggers));
  s->bridge = webrtcproxy::BridgeTarget{
      .session = s->ctx.get_token(), .localAddress = opt_.dataProxyAddress, .collector = s->stats};
  const std::uint64_t gen = s->generation;
  s->pc->OnConnectionStateChange([weak, session_id, gen](PeerConnectionState st) {
    if (auto h = weak.lock()) h->OnState(session_id, gen, st);
  });
  s->pc->OnDataChannel(webrtcproxy::GenDataChannelProxyCb(bridges_, s->bridge));
  if (auto st = webrtcproxy::CreateDataChannel(bridges_, s->bridge, *s->pc); !st)
    ralog::Warnf("Failed to create data channel: {}", st.error());
  After(opt_.setupTimeout, [weak, session_id, gen] {
    if (auto h = weak.lock()) h->Watchdog(session_id, gen);
  });
  return {};
}

void MessageHandler::After(std::chrono::milliseconds delay, std::function<void()> job) {
  auto timer = opt_.scheduler->Start(
      delay, [job = std::move(job)](std::stop_token st) -> utils::Scheduler::Next {
        if (!st.stop_requested()) job();
        return std::nullopt;
      });
  std::vector<utils::Periodic> done;
  std::lock_guard l(timers_mu_);
  for (auto& t : timers_) {
    if (!t.Active()) done.push_back(std::move(t));
  }
  std::erase_if(timers_, [](const utils::Periodic& t) { return !t.Active(); });
  timers_.push_back(std::move(timer));
}

std::shared_ptr<MessageHandler::Session> MessageHandler::Find(const std::string& id) const {
  std::shared_lock l(session_mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

errors::Status MessageHandler::HandleAnswer(const std::string& session_id, const std::string& sdp) {
  auto s = Find(session_id);
  if (!s) {
    ralog::Infof("Received answer for a non-existing session: {}", session_id);
    return {};
  }
  if (sdp.empty()) return errors::Fail("answer did not contain an sdp");
  if (auto st = s->pc->SetRemoteAnswer(sdp); !st)
    return errors::Wrap(st.error(), "failed to set answer");
  std::vector<Session::Pending> pending;
  {
    std::lock_guard l(s->mu);
    s->answered = true;
    pending.swap(s->pending);
  }
  for (auto& p : pending) {
    ralog::Debugf("Adding icecandidate: {}", p.c.candidate);
    if (auto st = s->pc->AddICECandidate(p.c); !st)
      ralog::Warnf("Failed to try and add ice candidate: {}", st.error());
  }
  return {};
}

errors::Status MessageHandler::HandleICECandidate(const std::string& session_id,
                                                  webrtcproxy::ICECandidateInit candidate) {
  auto s = Find(session_id);
  if (!s) {
    ralog::Infof("Received ice candidate for a non-existing session: {}", session_id);
    return {};
  }
  if (candidate.candidate.empty()) return errors::Fail("ICE candidate did not contain a candidate");
  {
    std::lock_guard l(s->mu);
    if (!s->answered) {
      // Added once the answer is applied, if it comes within candidateRetry.
      if (s->pending.size() >= opt_.maxPendingCandidates) {
        ralog::Warnf("Failed to try and add ice candidate: {}",
                     "too many candidates before the answer");
        return {};
      }
      s->pending.push_back({std::move(candidate), opt_.now() + opt_.candidateRetry});
      std::weak_ptr<MessageHandler> weak = weak_from_this();
      std::weak_ptr<Session> ws = s;
      After(opt_.candidateRetry, [weak, ws] {
        auto h = weak.lock();
        auto sess = ws.lock();
        if (h && sess) h->GiveUpCandidates(sess);
      });
      return {};
    }
  }
  ralog::Debugf("Adding icecandidate: {}", candidate.candidate);
  return s->pc->AddICECandidate(candidate);
}

void MessageHandler::GiveUpCandidates(const std::shared_ptr<Session>& s) {
  const auto now = opt_.now();
  std::size_t dropped = 0;
  {
    std::lock_guard l(s->mu);
    if (s->answered) return;
    std::erase_if(s->pending, [&](const Session::Pending& p) {
      if (p.deadline > now) return false;
      ++dropped;
      return true;
    });
  }
  for (std::size_t i = 0; i < dropped; ++i)
    ralog::Warnf("Failed to try and add ice candidate: {}", "gave up adding ice candidate");
}

void MessageHandler::WriteICECandidate(const std::shared_ptr<Session>& s,
                                       const webrtcproxy::ICECandidate& c) {
  if (auto ll = webrtcproxy::IsLocalLinkAddr(c.address); !ll) {
    ralog::Warnf("Unable to check if address '{}' is a local link address, err: {}", c.address,
                 ll.error());
  } else if (*ll) {
    ralog::Debugf(
        "Address {} was a link local address, prevented it from being sent as an ice candidate",
        c.address);
    return;
  }
  ralog::Debugf("Trickle ICEcandidates: \"{}\"", c.init.candidate);
  auto data = webrtcproxy::MarshalICECandidate(&c.init, s->id);
  if (!data) {
    ralog::Warnf("Failed to marshal ice candidate");
    return;
  }
  if (auto st = s->writer->Write(SignalingMsg(s->clientId, std::move(*data), s->id)); !st)
    ralog::Warnf("Failed to signal ice candidate: {}", st.error());
}

void MessageHandler::OnState(const std::string& id, std::uint64_t generation,
                             PeerConnectionState st) {
  auto s = Find(id);
  if (!s || s->generation != generation) return;  // a replaced or removed session
  switch (st) {
    case PeerConnectionState::kConnected: {
      auto type = s->stats->GetConnType();
      if (!type) {
        ralog::Infof("{}", type.error());
      } else if (s->cloud) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opt_.now() - s->start);
        s->cloud->LogConnectionSetupDuration(ms.count(), *type);
      }
      if (opt_.iceLogInterval.count() != 0 && !s->logging.exchange(true)) {
        ralog::Debugf("Logging ice connection status every: {}", DurationText(opt_.iceLogInterval));
        std::weak_ptr<MessageHandler> weak = weak_from_this();
        std::weak_ptr<Session> ws = s;
        After(opt_.firstSample, [weak, ws] {
          if (auto h = weak.lock()) h->Sample(ws);
        });
      }
      break;
    }
    case PeerConnectionState::kDisconnected:
    case PeerConnectionState::kFailed:
    case PeerConnectionState::kClosed:
      ralog::Debugf("Lost connection with client: {}, {}", s->clientId, webrtcproxy::StateName(st));
      RemoveSession(id, generation);
      break;
    default:
      break;
  }
}

void MessageHandler::Sample(const std::weak_ptr<Session>& ws) {
  auto s = ws.lock();
  if (!s || s->ended) return;  // the end reports
  s->stats->CollectIceStats();
  std::weak_ptr<MessageHandler> weak = weak_from_this();
  After(opt_.iceLogInterval, [weak, ws] {
    if (auto h = weak.lock()) h->Sample(ws);
  });
}

void MessageHandler::Watchdog(const std::string& id, std::uint64_t generation) {
  auto s = Find(id);
  if (!s || s->generation != generation || s->ended) return;
  if (s->pc->HasRemoteDescription()) return;
  ralog::Infof("Connection was not established, removing session: {}", id);
  RemoveSession(id, generation);
}

void MessageHandler::RemoveSession(const std::string& id, std::uint64_t generation) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock l(session_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || (generation != 0 && it->second->generation != generation)) return;
    s = it->second;
    sessions_.erase(it);
    if (s->logging) s->stats->CollectIceStats();  // the pair, while the stack still has it
    if (auto st = s->pc->Close(); !st) ralog::Infof("Failed to close session, err: {}", st.error());
  }
  EndSession(s, true);
}

void MessageHandler::EndSession(const std::shared_ptr<Session>& s, bool report) {
  if (s->ended.exchange(true)) return;
  s->ctx.request_stop();  // ends the bridges
  if (!report || !s->logging) return;
  // After the session's bridges have handed over their bytes (they end at once on the stop;
  // the wait is bounded).
  Report(s, opt_.now() + std::chrono::seconds(2));
}

void MessageHandler::Report(const std::shared_ptr<Session>& s,
                            std::chrono::steady_clock::time_point deadline) {
  // Looked at again by a timer, not by a sleep: a wait holds no scheduler thread.
  std::weak_ptr<MessageHandler> weak = weak_from_this();
  After(std::chrono::milliseconds(0), [weak, s, deadline] {
    auto h = weak.lock();
    if (h && s->bridge.channels && s->bridge.channels->load() > 0 && h->opt_.now() < deadline) {
      std::weak_ptr<MessageHandler> again = h;
      h->After(std::chrono::milliseconds(5), [again, s, deadline] {
        if (auto h2 = again.lock()) h2->Report(s, deadline);
      });
      return;
    }
    ralog::Debugf("Peer context canceled");
    s->stats->Log();
    ralog::Debugf("Leaving log routine");
  });
}

}  // namespace webrtcsignaling
