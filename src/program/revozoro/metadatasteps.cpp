/*
 * Builds the metadata collector over its own proxied HTTP client, starts a handler on it and
 * publishes that handler as s.schedulesUpdater. The cloud client, proxy, provisioning, site record
 * and devices in Services are read here, so they must be set beforehand. If no collector can be
 * made, a do-nothing updater takes the handler's place and start-up continues.
 */
#include "program/revozoro/metadatasteps.h"

#include "base/log/log.h"
#include "metadataevents/metadataevents.h"
#include "program/revozoro/services.h"

namespace revozoro {

namespace {

class CloudDoer final : public metadataevents::metadata::Doer {
 public:
  explicit CloudDoer(std::shared_ptr<httpproxy::ProxiedClient> c) : c_(std::move(c)) {}
  errors::Result<http::client::Response> Do(const http::client::Request& req) override {
    return c_->Do(req);
  }
  void CloseIdle() override { c_->CloseIdleConnections(); }

 private:
  std::shared_ptr<httpproxy::ProxiedClient> c_;
};

}  // namespace

void StartMetadataEvents(Services& s) {
  const utils::SettingLookup lookup = [](const char* n) { return utils::Getenv(n); };
  // A client of its own, like the cloud client (proxy, CA, stop), that keeps as many
  // connections as the events posted and schedules fetched at once; its answers bounded.
  auto client = std::make_shared<httpproxy::ProxiedClient>(
      metadataevents::metadata::WithAnswerLimit(metadataevents::metadata::WithConnectionReuse(
          s.cloudClient->options(), metadataevents::metadata::ConnectionReuseFromSettings(lookup))),
      s.proxy->ProxyFunc());
  // The cloud key is passed as a callback that asks provisioning on each call, not as a value read
  // once. A site without an organization passes an empty ID.
  auto mec = metadataevents::NewMetadataCollector(
      [prov = s.provisioning] { return prov->CloudKey(); }, s.cloudEnvironment,
      s.siteRecord.OrganizationID.value_or(""), s.siteRecord.ID,
      std::make_shared<CloudDoer>(std::move(client)), lookup);
  if (!mec) {
    logging::Warnf("Failed to create metadata collector: {}", mec.error());
    // This path still fills the field, so its users need no separate case for a failed collector.
    s.schedulesUpdater = std::make_shared<metadataevents::Nop>();
    return;
  }
  auto handler = metadataevents::NewHandler(*mec, metadataevents::DevicesOf(s.devices),
                                            metadataevents::StartOptionsFromSettings(lookup));
  handler->Start(s.stop);
  s.stops.Own("metadata events", handler, [](metadataevents::Handler& h) { h.Stop(); });
  s.schedulesUpdater = handler;
  s.stops.Hold("schedules updater", s.schedulesUpdater);
}

}  // namespace revozoro
