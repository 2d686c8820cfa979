/*
 * Adapts the entity store to the interface through which provisioning reads and writes the site.
 * Lookups use a read transaction; a commit copies the record field by field into a types::Site and
 * stores it in one write transaction together with the caller's extra writes.
 */
#include "program/revozoro/sitestore.h"

#include "types/site.h"

namespace revozoro {

namespace {

class EntitySiteStore : public provisioning::SiteStore {
 public:
  explicit EntitySiteStore(std::shared_ptr<eventsource::Handler> es) : es_(std::move(es)) {}

  errors::Result<std::string> FirstSiteID() override {
    auto tx = es_->Begin(false);
    if (!tx) return errors::Fail(tx.error());
    auto keys = tx->Keys<types::Site>();
    if (!keys) return errors::Fail(keys.error());
    // Having no site is reported as an error too, so a caller can tell it from a failed read only
    // by the message.
    if (keys->empty()) return errors::Fail("no site created");
    return keys->front();
  }

  errors::Status CommitSite(const provisioning::SiteRecord& r,
                            const std::function<errors::Status(sql::Tx&)>& also) override {
    auto tx = es_->Begin(true);
    if (!tx) return errors::Fail(tx.error());
    types::Site s;
    s.ID = r.ID;
    s.OrganizationID = r.OrganizationID;
    s.OrganizationName = r.OrganizationName;
    s.Name = r.Name;
    s.Comment = r.Comment;
    s.MachineID = r.MachineID;
    s.ProvisionTime = r.ProvisionTime;
    s.Connected = r.Connected;
    s.AutoAddFoundDevices = r.AutoAddFoundDevices;
    s.AutomaticDeviceDiscovery = r.AutomaticDeviceDiscovery;
    if (auto st = tx->Put(s); !st) return st;
    // The extra step may be empty. It runs on the same database transaction after the Put, so an
    // error returned here skips the Commit and the site is not stored either.
    if (also) {
      if (auto st = also(tx->GetDBTransaction()); !st) return st;
    }
    return tx->Commit();
  }

 private:
  std::shared_ptr<eventsource::Handler> es_;
};

}  // namespace

std::shared_ptr<provisioning::SiteStore> NewEntitySiteStore(std::shared_ptr<eventsource::Handler> es) {
  return std::make_shared<EntitySiteStore>(std::move(es));
}

}  // namespace revozoro
