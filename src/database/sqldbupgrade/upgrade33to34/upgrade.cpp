/*
 * Looks for a site through the version-33 type, then takes one of two paths. Without a site, a
 * plain database transaction sets just the version; with one, the record is read through the
 * version-34 type, given its onboarding state and put back in the transaction that also sets the
 * version. A failed begin on the plain path and a failed commit on either path are returned; other
 * failures handled here end the process.
 */
#include "database/sqldbupgrade/upgrade33to34/upgrade.h"

#include <memory>

#include "base/log/log.h"
#include "database/sql/schema.h"
#include "database/sqldbupgrade/upgrade33to34/type33/site.h"
#include "database/sqldbupgrade/upgrade33to34/type34/site.h"
#include "eventsource/eventsource.h"

namespace upgrade33to34 {

namespace {

void mustUpdateDBVersion(sql::Tx& tx, std::int64_t target) {
  if (auto st = sql::SetCurrentDBVersion(tx, target); !st) {
    logging::Panicf("could not upgrade the database version to {}, {}", target,
                    st.error().Message());
  }
}

bool hasOldSite(eventsource::Handler& store) {
  store.MustAddEntityType<type33::Site>();
  auto tx = store.MustBegin(false);
  auto sites = tx.MustValueMap<type33::Site>();
  if (auto st = tx.Rollback(); !st) logging::Panicf("{}", st.error());
  if (sites.size() > 1) logging::Panicf("Multiple site object encountered");
  return !sites.empty();
}

errors::Status run(eventsource::Handler& store, std::int64_t target) {
  if (!hasOldSite(store)) {
    auto tx = store.DB().Begin(true);
    if (!tx) return errors::Fail(tx.error());
    mustUpdateDBVersion(*tx, target);
    return tx->Commit();
  }
  // Registered only after the version-33 read has been rolled back, since both types describe the
  // same site record.
  store.MustAddEntityType<type34::Site>();
  auto tx = store.MustBegin(true);
  // Nothing else writes during the upgrade: this is the one record just seen.
  for (auto& [key, site] : tx.MustValueMap<type34::Site>()) {
    site.Onboarding = type34::Onboarding{"", type34::OnboardingStatus::kUnknown};
    tx.MustPut(site);
  }
  // Uses the database transaction beneath the entity transaction, so the site and the version are
  // committed together or not at all.
  mustUpdateDBVersion(tx.GetDBTransaction(), target);
  return tx.Commit();
}

}  // namespace

errors::Status Upgrade(std::int64_t target) {
  auto db = sql::MustOpenCreateDB();
  errors::Status result;
  {
    // The inner scope destroys the store before the handle it works on is closed.
    eventsource::Handler store(db);
    result = run(store, target);
  }
  if (auto st = db->Close(); !st) logging::Panicf("{}", st.error());
  return result;
}

}  // namespace upgrade33to34
