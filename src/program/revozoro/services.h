// The handles that the start-up shares out. Run fills one Services value step by step: each
// component is built from the handles it needs and adds here only what a later step reads;
// components never look each other up. What only its own step uses is owned by the stop stack
// (stopsteps.h), which also holds every stop. Members stand in the order the start-up fills
// them, so that they go in the reverse of it once the stack has unwound.
// Owned and used by the start-up's thread; the components guard their own state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "api/userconnection/userconnection.h"
#include "appfeatures/appfeatures.h"
#include "autoupdate/autoupdate.h"
#include "base/errors/errors.h"
#include "base/log/logger/logger.h"
#include "base/utils/scheduler.h"
#include "cloud/heartbeat.h"
#include "cloud/publisher.h"
#include "config/config.h"
#include "database/sql/db.h"
#include "deviceaccount/deviceaccount.h"
#include "devices/handler_fwd.h"
#include "devicesoftwaredeployer/handler.h"
#include "eventsource/eventsource.h"
#include "graphql/schema.h"
#include "httpproxy/client.h"
#include "httpproxy/httpproxy.h"
#include "pkg/httpnet/observer.h"
#include "pkg/scdiscovery/server.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/dulo/dulo.h"
#include "pkg/zemra/factorydefault/factorydefault.h"
#include "pkg/zemra/param/param.h"
#include "pkg/zemranew/zemranew.h"
#include "policy/handler.h"
#include "program/hostreport/hostreport.h"
#include "program/revozoro/stopsteps.h"
#include "provisioning/provisioning.h"
#include "provisioning/reprovision.h"
#include "provisioning/track/track.h"
#include "remoteaccess/client.h"
#include "remoteaccess/deviceports/deviceports.h"
#include "remoteaccess/edgelink/siteedgelink.h"
#include "remoteaccess/handler.h"
#include "site/site.h"
#include "systemlog/systemlog.h"
#include "types/site.h"
#include "userevent/userevent.h"
#include "warranty/warranty.h"

namespace revozoro {

struct Services {
  std::stop_token stop;         // the process's stop signal: every wait of the start-up ends on it
  StopStack& stops;             // every step that starts a component pushes its stop here
  utils::Scheduler& scheduler;  // the timers of the start-up's own periodic and delayed work

  // Until the site is provisioned.
  std::shared_ptr<config::Handler> config;
  config::Manifest manifest;
  std::shared_ptr<logger::MemLogger> memoryLog;  // holds the previous run's panic text
  std::shared_ptr<httpproxy::Handler> proxy;
  std::shared_ptr<httpproxy::ProxiedClient> cloudClient;  // 230 s; self-update has its own
  track::Track track;
  std::shared_ptr<autoupdate::Handler> updater;  // none when self-update is off
  std::optional<errors::Error> updateError;      // of the update attempt at start
  std::shared_ptr<sql::DB> db;
  std::shared_ptr<eventsource::Handler> entities;
  appfeatures::AppFeatures features;
  std::shared_ptr<zemranew::Zemra> deviceClient;  // provisioning's device API client
  std::shared_ptr<scdiscovery::ServerHandler> announcer;
  std::shared_ptr<provisioning::Handler> provisioning;
  std::function<errors::Status()> shutdownPreProvisioning = [] { return errors::Ok(); };

  // The local components.
  std::string cloudEnvironment;
  std::shared_ptr<site::Handler> site;
  types::Site siteRecord;  // the copy the start-up hands on, refreshed where it is read again
  std::shared_ptr<systemlog::Handler> systemLog;
  std::shared_ptr<httpnet::AuthenticationObserver> authObserver;
  // The device API layers, one stack for every component, and the device inventory.
  std::shared_ptr<const cgi::Handler> cgi;
  std::shared_ptr<const param::Handler> params;
  std::shared_ptr<const dulo::Handler> dulo;
  std::shared_ptr<const snapshot::Handler> snapshots;
  std::shared_ptr<const factorydefault::Handler> factoryDefault;
  std::shared_ptr<const zemra::restart::Handler> restarts;
  std::shared_ptr<const users::Handler> users;
  // The policy engine and warranty come before the inventory, which calls both.
  std::shared_ptr<policy::DiduZazidozodeConfig> siteConfig;  // the configuration, for the engine
  std::shared_ptr<policy::Handler> policy;
  std::string dsdCloudBaseURL;
  std::shared_ptr<warranty::Handler> warranty;
  std::shared_ptr<devices::Handler> devices;
  std::shared_ptr<deviceaccount::Handler> deviceAccounts;
  std::shared_ptr<devicesoftwaredeployer::Handler> deployer;
  program::HostReportSettings hostReport;
  // The HTTPS API, when the provisioning certificates are stored. Its route handlers are
  // set by the steps that build those components; an empty one leaves its route out.
  provisioning::Info provisioningInfo;
  bool certificatesStored = false;
  std::shared_ptr<provisioning::ReProvisionHandler> reprovision;    // only with stored certificates
  std::shared_ptr<graphql::Schema> apiSchema;                       // the management API's
  http::Handler queryRoute;                                         // "/query"
  http::Handler devicesRoute;                                       // "/devices/"
  http::Handler onboardRoute;                                       // "/onboard"
  std::shared_ptr<remoteaccess::Handler> remoteAccess;              // the site's remote-access key
  std::shared_ptr<remoteaccess::DeviceHandler> deviceRemoteAccess;  // the devices' WebRTC set-up
  std::shared_ptr<userconnection::Handler> apiActivity;  // the API server's activity register
  std::shared_ptr<userevent::Handler> userEvents;        // the audit trail of users' operations
  int servedAPIPort = 0;  // the port the HTTPS API really serves on (0: not serving)
  // The cloud-facing parts (only with the site's certificates).
  std::shared_ptr<cloud::Publisher> publisher;
  std::shared_ptr<cloud::HeartbeatConnection> heartbeat;
  std::shared_ptr<::edgelink::SchedulesUpdater> schedulesUpdater;  // the edge link's
};

// The cloud HTTP client as the components call it.
inline program::HTTPDo CloudDo(const Services& s) {
  return [client = s.cloudClient](const http::client::Request& r) { return client->Do(r); };
}

}  // namespace revozoro
