// ICE statistics of the WebRTC sessions: the selected candidate pair of a session sampled at
// its connection, 10 s later, at every sampling interval and at its end; "icestats" messages
// to the signaling service ("ConnectionSetupDuration" once connected, one "Connection" per
// nominated pair at the end) and ICESTAT lines in the site's log. The addresses and item IDs
// appear only in the local log.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "remoteaccess/signalingservice/signalingservice.h"
#include "remoteaccess/webrtcproxy/bridge.h"
#include "remoteaccess/webrtcproxy/peer.h"

namespace stats {

class Collector {
 public:
  void CollectBytes(std::int64_t n) { bytes_.fetch_add(n); }
  std::int64_t SwapBytes() { return bytes_.exchange(0); }

 private:
  std::atomic<std::int64_t> bytes_{0};
};

struct LogItem {
  std::string ConnType, LocalConnType, LocalInterface, RemoteConnType, RemoteInterface, LocalIP,
      RemoteIP;
  double Bytes = 0;  // MiB
  std::string ID;
  bool First = false;
};

// Writes to the current signaling connection; an error once it is gone.
using JSONWriter = std::function<errors::Status(const nlohmann::ordered_json&)>;

class CloudLogger {
 public:
  CloudLogger(JSONWriter wr, std::string org_id, std::string target_id);
  void Log(const LogItem& item);
  void LogConnectionSetupDuration(std::int64_t milliseconds, const std::string& conn_type);

 private:
  JSONWriter wr_;
  std::string org_id_, target_id_;
};

// The local ICESTAT lines.
void Log(const LogItem& item);

struct NominatedICECandidates {
  webrtcproxy::CandidateStats local, remote;
};

using GetStatsFunc = std::function<std::optional<webrtcproxy::StatsReport>()>;

// The nominated, succeeded pairs of one report; nullopt when there is none.
std::optional<std::vector<NominatedICECandidates>> Collect(const GetStatsFunc& get);

class PeerConnectionLogger final : public webrtcproxy::StatsCollector {
 public:
  using ItemLogger = std::function<void(const LogItem&)>;
  PeerConnectionLogger(GetStatsFunc get, std::vector<ItemLogger> loggers);

  void CollectBytes(std::int64_t count) override { collector_.CollectBytes(count); }
  // One sample: the items are replaced when the report has a nominated pair.
  void CollectIceStats();
  // "relay" or "p2p" of the first nominated pair; "failed to getConnType" without one.
  errors::Result<std::string> GetConnType();
  // The report: a sample, then every item to every logger with the bytes in MiB.
  void Log();

 private:
  GetStatsFunc get_;
  std::vector<ItemLogger> loggers_;
  Collector collector_;
  std::mutex items_mu_;
  std::map<std::string, LogItem> items_;
  bool first_ = true;
};

}  // namespace stats
