/*
 * Runs the site store against a real database in a temporary directory, checking that a commit can
 * be read back and that a failing extra step leaves no site behind.
 */
#include "program/revozoro/sitestore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "database/sql/schema.h"
#include "testing/tempdir/tempdir.h"
#include "types/register.h"
#include "types/site.h"

namespace {

struct Store {
  testing_support::TempDir dir;
  std::shared_ptr<sql::DB> db;
  std::shared_ptr<eventsource::Handler> es;
  Store() {
    char cwd[4096];
    old_ = ::getcwd(cwd, sizeof(cwd));
    EXPECT_EQ(::chdir(dir.str().c_str()), 0);
    // The database is opened without a path, so the change of directory has to come first. Members
    // are destroyed in reverse order, which releases es and db before dir.
    db = sql::MustOpenCreateDB();
    es = std::make_shared<eventsource::Handler>(db);
    types::RegisterEntityTypes(*es);
  }
  ~Store() { (void)::chdir(old_.c_str()); }
  std::string old_;
};

}  // namespace

TEST(EntitySiteStore, CommitSiteWritesTheRecordAndTheExtrasInOneTransaction) {
  Store s;
  auto store = revozoro::NewEntitySiteStore(s.es);
  EXPECT_EQ(store->FirstSiteID().error().Message(), "no site created");
  provisioning::SiteRecord r;
  r.ID = "site-1";
  r.Name = "Main";
  r.OrganizationID = "org";
  r.ProvisionTime = timeutil::Time::Date(2024, 1, 2);
  ASSERT_TRUE(store->CommitSite(r, [](sql::Tx& tx) { return tx.SetJSONValue("k", std::string("v")); }));
  EXPECT_EQ(*store->FirstSiteID(), "site-1");
  auto tx = s.es->MustBegin(false);
  types::Site site;
  ASSERT_TRUE(tx.Get("site-1", &site));
  EXPECT_EQ(site.Name, "Main");
  // The test never sets Connected: true is SiteRecord's default, copied over by CommitSite.
  EXPECT_EQ(site.Connected, true);
  EXPECT_EQ(site.ProvisionTime, r.ProvisionTime);
}

TEST(EntitySiteStore, FailingExtraStoresNothing) {
  Store s;
  auto store = revozoro::NewEntitySiteStore(s.es);
  provisioning::SiteRecord r;
  r.ID = "site-1";
  EXPECT_FALSE(store->CommitSite(r, [](sql::Tx&) { return errors::Status(errors::Fail("no")); }));
  // The site had already been put when the extra step failed, so its absence shows that the
  // uncommitted transaction was dropped.
  EXPECT_FALSE(store->FirstSiteID());
}
