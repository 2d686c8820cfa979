/*
 * Loads the site record at start-up, writes this run's facts into it and gives transaction-level
 * and whole-call ways to read and change it. Init has to come first: it finds the record's ID, and
 * GetSiteTx and UpdateSiteTx address the record by that ID. Changes are built as a types::Site
 * with just the changed fields set and pass through UpdateSiteTx. UpdateSite hands a failed store
 * back to its caller, while MustUpdateSite, UpdateSiteVersion and the reads panic.
 */
#include "site/site.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "database/sql/bucket.h"
#include "httpproxy/client.h"
#include "pkg/systemenv/systemenv.h"
#include "restart/restart.h"

namespace site {

using namespace std::chrono_literals;

namespace {

errors::Result<std::string> UnameRelease() {
  struct utsname u {};
  if (uname(&u) != 0) return errors::Failf("uname: {}", std::strerror(errno));
  return std::string(u.release);
}

}  // namespace

std::string DefaultPublicIPURL() {
  // A variable that is set but empty counts as unset. This override is used whole, without the
  // path that is added to the base below.
  if (auto u = utils::Getenv("TARN_SC_PUBLIC_IP_URL"); !u.empty()) return u;
  std::string base = utils::Getenv("TARN_SC_CLOUD_API_URL_PROD");
  if (base.empty()) base = "https://api.prod.tarncloud.com";
  return base + "/clientIP/ip";
}

std::string SiteVersionText(const std::string& version, const track::Track& track) {
  if (track.Stable()) return version;
  // String() is "experimental-<name>" on the experimental track, the track name otherwise.
  return version + "-" + track.String();
}

std::shared_ptr<Handler> Handler::New(Dependencies deps, Options options) {
  return std::shared_ptr<Handler>(new Handler(std::move(deps), std::move(options)));
}

Handler::Handler(Dependencies deps, Options options)
    : db(std::move(deps.db)),
      eventSource(std::move(deps.eventSource)),
      proxyHandler(std::move(deps.proxyHandler)),
      configHandler(std::move(deps.configHandler)),
      deploymentMode(std::move(deps.deploymentMode)),
      apiPort(deps.apiPort),
      maxNbrOfSiteDevices(deps.maxNbrOfSiteDevices),
      cloudKey(std::move(deps.cloudKey)),
      zemraHandler(std::move(deps.zemraHandler)),
      options_(std::move(options)) {
  // Only hooks left empty get a default, so the ones a test supplies stay in place.
  if (!options_.restart) options_.restart = [] { restart::MustRestartService(""); };
  if (!options_.kernel_release) options_.kernel_release = UnameRelease;
  if (!options_.interfaces) options_.interfaces = [] { return network::Interfaces(); };
  if (!options_.interface_addrs) {
    options_.interface_addrs = [](const network::Interface& i) {
      return network::InterfaceAddrs(i);
    };
  }
  // Without a proxy handler the function answers nullopt for every address, which means no proxy.
  httpproxy::ProxyFunction proxy =
      proxyHandler ? proxyHandler->ProxyFunc()
                   : httpproxy::ProxyFunction(
                         [](std::string_view) -> errors::Result<std::optional<std::string>> {
                           return std::nullopt;
                         });
  publicIPClient_ =
      std::make_shared<httpproxy::ProxiedClient>(http::client::Options{}, std::move(proxy));
}

Handler::~Handler() {
  // The tasks and timers use the handler: they end before any member goes.
  aliveTime_.Stop();
  publicIP_.Stop();
  connectionURLs_.Stop();
  tasks_.Stop();
  // The lock is taken only after tasks_.Stop(), so a task that needs it can still finish and be
  // joined.
  std::lock_guard l(connection_mu_);
  connection_.Stop();
}

void Handler::AddTask(std::function<void(std::stop_token)> fn) { tasks_.Spawn(std::move(fn)); }

void Handler::Init() {
  types::Site first;
  {
    // This read transaction lives in its own block and ends before WriteStartInformation opens
    // further ones.
    auto tx = eventSource->Begin(false);
    if (!tx) logging::Panicf("there has to be a site at this stage {}", tx.error());
    // The error is kept rather than raised at once, so that the rollback runs on every path before
    // the panic.
    std::optional<errors::Error> err;
    auto keys = tx->Keys<types::Site>();
    if (!keys) {
      err = keys.error();
    } else if (keys->empty()) {
      err = errors::Error("no site present");
    } else if (auto s = tx->Get(keys->front(), &first); !s) {
      err = s.error();
    }
    if (auto r = tx->Rollback(); !r) logging::Panicf("{}", r.error());
    if (err) logging::Panicf("there has to be a site at this stage {}", *err);
  }
  // Both IDs must be set before WriteStartInformation, whose reads and stores use siteID, and
  // before the signer below, which is named after them.
  siteID = first.ID;
  orgID = first.OrganizationID.value_or("");

  // A record without a StartCount counts as 0, so the first start stores 1.
  WriteStartInformation(first.StartCount.value_or(0));

  // A missing or unreadable key does not stop the start: the error is logged and
  // digitalSignatureHandler stays null.
  auto pem =
      cloudKey ? cloudKey() : errors::Result<std::string>(errors::Fail("no cloud key source"));
  errors::Result<std::shared_ptr<const digitalsignature::PrivateKey>> key =
      pem ? digitalsignature::PrivateKey::FromPEM(*pem)
          : errors::Result<std::shared_ptr<const digitalsignature::PrivateKey>>(
                tl::unexpected(pem.error()));
  if (!key) {
    logging::Errorf("parsing RSA key for cloud requests failed: {}", key.error());
  } else {
    // For organization "org-1" and site "site-1" the name is "org-1_site-1".
    digitalSignatureHandler =
        std::make_shared<digitalsignature::Handler>(fmt::format("{}_{}", orgID, siteID), *key);
  }

  if (zemraHandler) zemraHandler->AllowBasicAuth(first.AllowBasicAuth.value_or(false));
}

void Handler::WriteStartInformation(int64_t start_count) {
  const config::Manifest manifest = configHandler->GetManifest();
  types::Site s;
  s.ID = siteID;
  s.DeploymentMode = deploymentMode;
  s.GQLVersion = manifest.GQLVersion;
  s.BuildTime = manifest.BuildTime;
  s.Hostname = configHandler->HostName();
  s.APIPort = apiPort;
  s.MaxNbrOfSiteDevices = maxNbrOfSiteDevices;
  s.StartTime = config::ProcessStartTime();
  s.StartCount = start_count + 1;
  s.OS = "linux";
  s.DULORuntime = false;
  s.TNOSFWVersion = "";
  s.Architecture = systemenv::BuildArchitecture();
  s.GOARM = utils::Getenv("GOARM");

  std::optional<std::string> release;
  // Three attempts at most, with a 100 ms pause after each failed one, so a release that can't be
  // read delays the start by about 300 ms.
  for (int attempt = 0; attempt < 3 && !release; ++attempt) {
    if (auto r = options_.kernel_release()) {
      release = *r;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  if (release) {
    s.OSVersion = *release;
  } else if (!GetSite().OSVersion) {
    // Reached only when nothing is stored yet. Otherwise OSVersion stays absent here and the merge
    // keeps the earlier release.
    s.OSVersion = "unknown";
  }

  // This has to be read before Start stores a new alive time, or the end of the previous run would
  // be lost.
  s.PreviousLastAliveTime = PreviousAliveTime();
  MustUpdateSite(std::move(s));
}

// Falls back to the current time when there is no usable value: silently if none was ever stored,
// with a warning if it can't be read or parsed.
timeutil::Time Handler::PreviousAliveTime() {
  auto tx = db->Begin(false);
  if (!tx) logging::Panicf("Failed to get SC alive time, {}", tx.error());
  timeutil::Time out = timeutil::Time::Now();
  std::string text;
  if (auto s = tx->GetJSONValue(kAliveTimeKey, text); !s) {
    if (!s.error().Is(sql::ErrValueNotFound))
      logging::Warnf("Failed to get SC alive time, {}", s.error());
  } else if (auto t = timeutil::Time::ParseRFC3339(text); !t) {
    logging::Warnf("Failed to get SC alive time, {}", t.error());
  } else {
    out = *t;
  }
  if (auto r = tx->Rollback(); !r) logging::Panicf("{}", r.error());
  return out;
}

types::Site Handler::GetSite() {
  auto tx = eventSource->Begin(false);
  if (!tx) logging::Panicf("{}", tx.error());
  types::Site s = GetSiteTx(*tx);
  if (auto r = tx->Rollback(); !r) logging::Panicf("{}", r.error());
  return s;
}

types::Site Handler::GetSiteTx(eventsource::Transaction& tx) {
  types::Site s;
  if (auto st = tx.Get(siteID, &s); !st) logging::Panicf("{}", st.error());
  return s;
}

errors::Status Handler::UpdateSiteTx(eventsource::Transaction& tx, types::Site site) {
  // The ID is always overwritten, so callers may leave it empty and can't store under another one.
  site.ID = siteID;
  return tx.Put(site);
}

errors::Status Handler::UpdateSite(types::Site site) {
  auto tx = eventSource->Begin(true);
  if (!tx) return errors::Fail(tx.error());
  errors::Status st = UpdateSiteTx(*tx, std::move(site));
  // A failed put skips the commit. The rollback below runs even after a successful commit, so it
  // must accept a finished transaction.
  if (st) st = tx->Commit();
  if (auto r = tx->Rollback(); !r) logging::Panicf("{}", r.error());
  return st;
}

void Handler::MustUpdateSite(types::Site site) {
  if (auto s = UpdateSite(std::move(site)); !s) logging::Panicf("{}", s.error());
}

eventsource::Stream<eventsource::Event> Handler::ObserveEvents() {
  return eventSource->ObserveRealtime<types::Site>();
}

types::Site Handler::UpdateSiteVersion(const track::Track& track) {
  types::Site partial;
  partial.SiteVersion = SiteVersionText(configHandler->GetManifest().Version, track);
  auto tx = eventSource->Begin(true);
  if (!tx) logging::Panicf("{}", tx.error());
  if (auto s = UpdateSiteTx(*tx, partial); !s) logging::Panicf("{}", s.error());
  // Reading inside the still open write transaction returns the merged record, with no chance for
  // another writer to change it between the store and the read.
  types::Site stored = GetSiteTx(*tx);
  if (auto c = tx->Commit(); !c) logging::Panicf("{}", c.error());
  return stored;
}

}  // namespace site
