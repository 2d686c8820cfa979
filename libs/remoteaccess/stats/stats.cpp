/*
 * Turns the nominated ICE candidate pairs of a WebRTC session into log items and reports them to
 * the local log and, as JSON, to the signaling service. Collect filters a fresh report;
 * PeerConnectionLogger makes items of the result and keeps the last sample that had a pair. Its
 * Log samples again, empties the byte counter and hands the items to the loggers it was given. The
 * counter is atomic and the items are guarded by items_mu_, so bytes can be counted while a report
 * runs.
 */
#include "remoteaccess/stats/stats.h"

#include <nlohmann/json.hpp>

#include "remoteaccess/log/log.h"

namespace stats {

namespace {

// Keeps the reported values to a fixed set: other text, the empty one included, becomes "unknown".
std::string CandidateType(const std::string& t) {
  if (t == "host" || t == "srflx" || t == "prflx" || t == "relay") return t;
  return "unknown";
}

std::string NetworkType(const std::string& t) {
  if (t == "udp4" || t == "udp6" || t == "tcp4" || t == "tcp6") return t;
  return "unknown";
}

// The members common to both metrics. ordered_json keeps the order of insertion, so they come
// first in the message.
nlohmann::ordered_json Metric(const std::string& target, const std::string& org,
                              const std::string& name) {
  nlohmann::ordered_json j;
  j["type"] = "icestats";
  j["targetId"] = target;
  j["orgId"] = org;
  j["metricName"] = name;
  return j;
}

}  // namespace

CloudLogger::CloudLogger(JSONWriter wr, std::string org_id, std::string target_id)
    : wr_(std::move(wr)), org_id_(std::move(org_id)), target_id_(std::move(target_id)) {}

void CloudLogger::Log(const LogItem& item) {
  auto j = Metric(target_id_, org_id_, "Connection");
  j["connType"] = item.ConnType;
  j["localConnType"] = item.LocalConnType;
  j["localInterface"] = item.LocalInterface;
  j["remoteConnType"] = item.RemoteConnType;
  j["remoteInterface"] = item.RemoteInterface;
  j["bytes"] = item.Bytes;
  j["first"] = item.First;
  // Not measured by this metric, but sent so that both metrics have the same members.
  j["connectionSetupDuration"] = 0;
  // A failed write is only logged; the item is not kept for another try.
  if (auto st = wr_(j); !st) ralog::Warnf("Failed to log cloud stats: {}", st.error());
}

void CloudLogger::LogConnectionSetupDuration(std::int64_t ms, const std::string& conn_type) {
  auto j = Metric(target_id_, org_id_, "ConnectionSetupDuration");
  j["connType"] = conn_type;
  j["localConnType"] = "";
  j["localInterface"] = "";
  j["remoteConnType"] = "";
  j["remoteInterface"] = "";
  j["bytes"] = 0;
  j["first"] = false;
  j["connectionSetupDuration"] = ms;
  if (auto st = wr_(j); !st) ralog::Warnf("Failed to log connectionSetupDuration: {}", st.error());
}

void Log(const LogItem& i) {
  ralog::Infof(
      "ICESTAT: Local candidate type: {}, interface: {}, ip: {}, Remote candidate {}, interface: "
      "{}, ip: {}",
      i.LocalConnType, i.LocalInterface, i.LocalIP, i.RemoteConnType, i.RemoteInterface,
      i.RemoteIP);
  // {:f} prints six decimals: 1.5 MiB appears as 1.500000.
  ralog::Infof("ICESTAT: Summary conn type: {} total bytes: {:f}", i.ConnType, i.Bytes);
}

std::optional<std::vector<NominatedICECandidates>> Collect(const GetStatsFunc& get) {
  if (!get) return std::nullopt;
  auto report = get();
  if (!report) return std::nullopt;
  // The pointers refer into report->candidates, which stays unchanged until the function returns.
  // If an id occurs twice, the last one wins.
  std::map<std::string, const webrtcproxy::CandidateStats*> byId;
  for (const auto& c : report->candidates) byId[c.id] = &c;
  std::vector<NominatedICECandidates> out;
  for (const auto& p : report->pairs) {
    if (p.state != "succeeded" || !p.nominated) continue;
    NominatedICECandidates n;
    // A candidate missing from the report leaves this side at its defaults; the pair is still
    // returned.
    if (auto it = byId.find(p.localCandidateId); it != byId.end()) n.local = *it->second;
    if (auto it = byId.find(p.remoteCandidateId); it != byId.end()) n.remote = *it->second;
    out.push_back(std::move(n));
  }
  // A result therefore has at least one pair, which GetConnType relies on when it takes element 0.
  if (out.empty()) return std::nullopt;
  return out;
}

PeerConnectionLogger::PeerConnectionLogger(GetStatsFunc get, std::vector<ItemLogger> loggers)
    : get_(std::move(get)), loggers_(std::move(loggers)) {}

void PeerConnectionLogger::CollectIceStats() {
  auto pairs = Collect(get_);
  // Without a pair the earlier items stay, so a final report can still use them after the
  // connection has gone.
  if (!pairs) return;
  std::map<std::string, LogItem> items;
  for (const auto& p : *pairs) {
    LogItem i;
    i.ID = p.local.id + "_" + p.remote.id;
    // Only the local side decides: a local "host" with a remote "relay" counts as "p2p".
    i.ConnType = p.local.candidateType == "relay" ? "relay" : "p2p";
    i.LocalConnType = CandidateType(p.local.candidateType);
    i.LocalInterface = NetworkType(p.local.networkType);
    i.LocalIP = p.local.address;
    i.RemoteConnType = CandidateType(p.remote.candidateType);
    i.RemoteInterface = NetworkType(p.remote.networkType);
    i.RemoteIP = p.remote.address;
    // std::move is only a cast, so i.ID is still intact when it serves as the key.
    items[i.ID] = std::move(i);
  }
  std::lock_guard l(items_mu_);
  items_ = std::move(items);
}

// Takes a fresh report of its own and leaves items_ alone.
errors::Result<std::string> PeerConnectionLogger::GetConnType() {
  auto pairs = Collect(get_);
  if (!pairs) return errors::Fail("failed to getConnType");
  return (*pairs)[0].local.candidateType == "relay" ? "relay" : "p2p";
}

void PeerConnectionLogger::Log() {
  // Must come before the lock below: CollectIceStats takes items_mu_ itself, and the mutex is not
  // recursive.
  CollectIceStats();
  double mib = 0;
  // The swap resets the counter, so bytes go into one report only. 3145728 bytes give 3.0 MiB.
  if (auto b = collector_.SwapBytes(); b <= 0) {
    ralog::Debugf("No bytes to report");
  } else {
    mib = static_cast<double>(b) / 1048576.0;
  }
  // Held while the loggers run, so a logger must not call Log or CollectIceStats on this object.
  std::lock_guard l(items_mu_);
  for (const auto& logger : loggers_) {
    bool first = first_;
    for (auto& [id, item] : items_) {
      item.First = first;
      item.Bytes = mib;
      logger(item);
      first = false;
    }
    first_ = false;
  }
}

}  // namespace stats
