// The site handler: keeps the one Site record of a provisioned site controller current while
// the process runs. At every start it writes what it knows of this installation and counts
// the start; in the background it stores its own heartbeat ("site.aliveTime") every minute,
// looks up the public address two or three times a day, lists the local addresses every half
// hour and follows the cloud connection state. It offers the reads and changes of the record
// that other components use, the LAN announcement information, the reset and restart of the
// controller, and the request signer of the site's cloud requests.
//
//   auto h = site::Handler::New({.db = db, .eventSource = es, ...});
//   h->Init();                       // before Start: reads the previous run's alive time
//   h->Start();
//   auto s = h->UpdateSiteVersion(track);
//   h->StartConnectionURLListUpdates();
//   h->RegisterSiteConnection(heartbeat_connected.Observe());
//
// Every store of the handler is a partial one that carries only the fields it owns and runs
// inside one entity-store write transaction (read-modify-write steps read in that same
// transaction), so concurrent upkeep tasks never set each other's fields back.
//
// Thread-safety: Init runs once, before any other use; afterwards every method may be called
// from any thread. The background tasks stop when the handler is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/utils/scheduler.h"
#include "base/utils/tasks.h"
#include "config/config.h"
#include "database/sql/db.h"
#include "eventsource/eventsource.h"
#include "eventsource/follow.h"
#include "httpclient/header.h"
#include "httpproxy/httpproxy.h"
#include "pkg/digitalsignature/digitalsignature.h"
#include "pkg/network/interfaces.h"
#include "pkg/scdiscovery/packet.h"
#include "pkg/zemranew/zemranew.h"
#include "provisioning/track/track.h"
#include "types/site.h"

namespace httpproxy {
class ProxiedClient;
}

namespace site {

// The bucket key of the heartbeat: a JSON time (RFC 3339 with fraction and local offset).
inline constexpr const char* kAliveTimeKey = "site.aliveTime";
// The reset marker, in the working directory; the next start deletes the database.
inline constexpr const char* kResetMarker = "resetSC";

// The public-address lookup: TARN_SC_PUBLIC_IP_URL when set, else the production cloud API
// base (TARN_SC_CLOUD_API_URL_PROD or the built-in host) with "/clientIP/ip".
std::string DefaultPublicIPURL();

// The site version text for a track: the version alone on "stable", else
// "<version>-<track>" ("3.25.1-beta", "3.25.1-experimental-pilot").
std::string SiteVersionText(const std::string& version, const track::Track& track);

struct Options {
  std::string public_ip_url = DefaultPublicIPURL();
  // Restarts the service; default restart::MustRestartService("").
  std::function<void()> restart;
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds alive_interval = std::chrono::seconds(60);
  std::chrono::nanoseconds connection_urls_interval = std::chrono::seconds(1800);
  // The first lookup after a random wait below this; later ones every interval plus a random
  // share below the jitter.
  std::chrono::seconds public_ip_first_wait = std::chrono::seconds(900);
  std::chrono::seconds public_ip_interval = std::chrono::seconds(28800);
  std::chrono::seconds public_ip_jitter = std::chrono::seconds(14400);
  // The lookup's own time-out (the request must not hang the task for good).
  std::chrono::milliseconds public_ip_timeout = std::chrono::seconds(60);
  // Where the reset marker is made.
  std::string working_dir = ".";
  // Host facts; tests replace them. Defaults: uname's release, network::Interfaces and
  // network::InterfaceAddrs.
  std::function<errors::Result<std::string>()> kernel_release;
  std::function<errors::Result<std::vector<network::Interface>>()> interfaces;
  std::function<errors::Result<std::vector<network::IPNet>>(const network::Interface&)>
      interface_addrs;
};

// The handles the start-up gives the handler.
struct Dependencies {
  std::shared_ptr<sql::DB> db;
  std::shared_ptr<eventsource::Handler> eventSource;
  std::shared_ptr<httpproxy::Handler> proxyHandler;  // the public-address lookup's proxy
  std::shared_ptr<config::Handler> configHandler;
  std::string deploymentMode;
  int64_t apiPort = 0;
  int64_t maxNbrOfSiteDevices = 0;
  // Provisioning's cloud key: the site's RSA private key for cloud requests, PEM.
  std::function<errors::Result<std::string>()> cloudKey;
  // The device API client factory; its allow-Basic flag follows the site's AllowBasicAuth.
  std::shared_ptr<zemranew::Zemra> zemraHandler;
};

class Handler {
 public:
  static std::shared_ptr<Handler> New(Dependencies deps, Options options = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Reads the site record (none ends the process with "there has to be a site at this stage
  // ..."), writes the start information, makes the request signer and sets the allow-Basic
  // flag.
  void Init();
  // Stores the alive time and starts its timer and the public-address lookups.
  void Start();
  // The local address list at once and then every half hour, until the handler goes.
  void StartConnectionURLListUpdates();
  // One cycle of it.
  void UpdateConnectionURLList();
  // One public-address lookup and store.
  void UpdatePublicIP(std::stop_token stop = {});
  // Follows the heartbeat's connected flags in a task of its own.
  void RegisterSiteConnection(eventsource::Stream<bool> connected);

  // Stores SiteVersion for the track (that field alone, so nothing another task wrote since
  // the caller's last read is set back) and returns the record as stored.
  types::Site UpdateSiteVersion(const track::Track& track);

  // The record; a read failure ends the process.
  types::Site GetSite();
  types::Site GetSiteTx(eventsource::Transaction& tx);
  // Merge-stores the record's present fields (ID set to the site's); absent fields keep
  // their stored values. A caller that passes a whole record it read earlier sets back what
  // others changed since.
  errors::Status UpdateSite(types::Site site);
  errors::Status UpdateSiteTx(eventsource::Transaction& tx, types::Site site);
  void MustUpdateSite(types::Site site);
  eventsource::Stream<eventsource::Event> ObserveEvents();

  scdiscovery::AnnounceInfo GetAnnounceInfo();

  // The new range's ID and address count, or the error (with the count the record gives).
  types::Site::AddIPRangeResult AddIPRange(const std::string& name,
                                           const std::vector<std::string>& ranges);
  void DeleteIPRange(const std::string& id);
  errors::Status SetBasicAuthAllowed(bool allowed);

  // Writes the reset marker and restarts the service 1 s later; "resetSC already exists"
  // when a reset is pending.
  errors::Status ResetDiduZazidozode();
  errors::Status RestartDiduZazidozode();
  int64_t MaxNumberOfAddedDevices() const { return maxNbrOfSiteDevices; }
  errors::Result<std::shared_ptr<digitalsignature::Handler>> Signer() const;
  errors::Result<http::client::Header> SignPluginRequest(const http::client::Header& header) const;

  const std::string& SiteID() const { return siteID; }
  const std::string& OrgID() const { return orgID; }

 private:
  Handler(Dependencies deps, Options options);
  void WriteStartInformation(int64_t start_count);
  timeutil::Time PreviousAliveTime();
  void StoreAliveTime();
  void AddTask(std::function<void(std::stop_token)> fn);

  std::shared_ptr<sql::DB> db;
  std::shared_ptr<eventsource::Handler> eventSource;
  std::shared_ptr<httpproxy::Handler> proxyHandler;
  std::shared_ptr<config::Handler> configHandler;
  std::string orgID;
  std::string siteID;
  std::string deploymentMode;
  int64_t apiPort = 0;
  int64_t maxNbrOfSiteDevices = 0;
  std::shared_ptr<digitalsignature::Handler> digitalSignatureHandler;
  std::string pluginVerifierLambdaURL;
  std::function<errors::Result<std::string>()> cloudKey;
  std::shared_ptr<zemranew::Zemra> zemraHandler;
  Options options_;
  std::shared_ptr<httpproxy::ProxiedClient> publicIPClient_;

  std::mutex connection_mu_;
  eventsource::Follower connection_;  // the heartbeat's connected flags
  utils::TaskGroup tasks_;            // stopped and joined by the destructor
  // The upkeep timers, stopped by the destructor first.
  utils::Periodic aliveTime_;
  utils::Periodic publicIP_;
  utils::Periodic connectionURLs_;
};

}  // namespace site
