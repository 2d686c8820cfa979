// The handler's background upkeep: alive time, public address, local addresses and the
// cloud connection state.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "database/sql/bucket.h"
#include "httpproxy/client.h"
#include "site/site.h"

namespace site {

namespace {

// A JSON time as the alive time is stored: RFC 3339 with the fraction, in local time.
std::string LocalTimeText(const timeutil::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm local{};
  localtime_r(&secs, &local);
  return t.In(std::chrono::seconds(local.tm_gmtoff)).FormatRFC3339Nano();
}

std::chrono::seconds RandomBelow(std::chrono::seconds limit) {
  if (limit.count() <= 0) return std::chrono::seconds(0);
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::chrono::seconds(std::uniform_int_distribution<int64_t>(0, limit.count() - 1)(rng));
}

}  // namespace

void Handler::Start() {
  auto& sched = utils::Scheduler::Process();
  // The first alive time is stored at once, so that even a run stopped at once leaves one.
  StoreAliveTime();
  aliveTime_ = sched.Every(options_.alive_interval, options_.alive_interval,
                           [this](std::stop_token) { StoreAliveTime(); });
  publicIP_ =
      sched.Start(RandomBelow(options_.public_ip_first_wait),
                  [this](std::stop_token st) -> utils::Scheduler::Next {
                    UpdatePublicIP(st);
                    return options_.public_ip_interval + RandomBelow(options_.public_ip_jitter);
                  });
}

void Handler::StoreAliveTime() {
  auto tx = db->Begin(true);
  if (!tx) logging::Panicf("{}", tx.error());
  if (auto s = tx->SetJSONValue(kAliveTimeKey, LocalTimeText(timeutil::Time::Now())); !s) {
    if (auto r = tx->Rollback(); !r) logging::Panicf("{}", r.error());
    logging::Warnf("Failed to store SC alive time, {}", s.error());
    return;
  }
  if (auto c = tx->Commit(); !c) logging::Panicf("{}", c.error());
}

void Handler::UpdatePublicIP(std::stop_token stop) {
  http::client::Request req;
  req.url = options_.public_ip_url;
  req.stop = stop;
  req.timeout = options_.public_ip_timeout;
  // The status is not looked at: any answer with the member counts.
  auto r = publicIPClient_->Do(req);
  if (!r) {
    logging::Warnf("Could not connect to public IP service:{}", r.error());
    return;
  }
  std::string ip;
  try {
    auto j = nlohmann::json::parse(r->body);
    if (!j.is_object()) throw std::invalid_argument("the answer is not a JSON object");
    if (auto it = j.find("client_ip"); it != j.end()) ip = it->get<std::string>();
  } catch (const std::exception& e) {
    logging::Warnf("Could not parse public IP:{}", e.what());
    return;
  }
  types::Site s;
  s.PublicIP = ip;
  MustUpdateSite(std::move(s));
  logging::Infof("Updated public IP for this SC to {}", ip);
}

void Handler::UpdateConnectionURLList() {
  std::vector<std::string> ips;
  auto ifaces = options_.interfaces();
  if (!ifaces) {
    logging::Warnf("Could not retrieve list of interfaces: {}", ifaces.error());
  } else {
    for (const auto& ifi : *ifaces) {
      auto addrs = options_.interface_addrs(ifi);
      if (!addrs) {
        logging::Warnf("Could not retrieve addresses for interface {}: {}", ifi.Name,
                       addrs.error());
        continue;
      }
      for (const auto& a : *addrs) ips.push_back(network::IPString(a.IP));
    }
  }
  std::sort(ips.begin(), ips.end());
  const int64_t port = configHandler->GetFileConfig()->GetPorts().HTTPDiscovery;
  std::string urls;
  for (const auto& ip : ips) {
    if (!urls.empty()) urls += ',';
    // An IPv6 address goes in brackets, or its last group would read as the port.
    urls += ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port)
                                              : fmt::format("{}:{}", ip, port);
  }
  types::Site s;
  s.ConnectionURLs = urls;
  MustUpdateSite(std::move(s));
}

void Handler::StartConnectionURLListUpdates() {
  UpdateConnectionURLList();
  connectionURLs_ = utils::Scheduler::Process().Every(
      options_.connection_urls_interval, options_.connection_urls_interval,
      [this](std::stop_token) { UpdateConnectionURLList(); });
}

void Handler::RegisterSiteConnection(eventsource::Stream<bool> connected) {
  auto follower = eventsource::Follow(std::move(connected), [this](const bool& up) {
    types::Site s;
    s.HasInternetConnection = up;
    if (up) {
      logging::Infof("Connected to cloud");
      if (!UpdateSite(std::move(s))) logging::Warnf("could not set site to connected");
    } else {
      logging::Warnf("Disconnected from cloud");
      if (!UpdateSite(std::move(s))) logging::Warnf("could not set site to disconnected");
    }
  });
  std::lock_guard l(connection_mu_);
  connection_ = std::move(follower);
}

}  // namespace site
