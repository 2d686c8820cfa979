/*
 * Checks against a real store in a temporary database that StoreDeviceChanges delivers an update
 * made after it subscribed, and neither an earlier write nor a new record.
 */
#include "api/onboarding/bindings.h"

#include <gtest/gtest.h>

#include "database/sql/db.h"
#include "testing/tempdir/tempdir.h"
#include "types/register.h"

namespace onboarding {
namespace {

using namespace std::chrono_literals;

TEST(StoreDeviceChanges, DeliversUpdatesMadeAfterSubscribing) {
  testing_support::TempDir dir;
  auto db = sql::DB::Open((dir / "o.sqlite3").string() + "?_journal_mode=WAL");
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Initialize());
  eventsource::Handler store(*db);
  types::RegisterEntityTypes(store);
  auto put = [&](const types::Device& d) {
    auto tx = store.MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  };
  types::Device d;
  d.DeviceID = "ACCC8E012345";
  d.IP = "192.0.2.10";
  d.PresentationURL = "http://192.0.2.10/";
  put(d);  // before subscribing: not seen

  StoreDeviceChanges changes(store);
  types::Device other;
  other.DeviceID = "ACCC8E0000AA";
  other.IP = "192.0.2.11";
  other.PresentationURL = "http://192.0.2.11/";
  put(other);  // a new record, not an update
  types::InstalledApplication app;
  app.ID = 8546;
  app.Status = types::ApplicationStatus::kRunning;
  // This second write of the same device is the update that Next must deliver, with the
  // application present in its after state alone.
  d.InstalledApplications = std::vector<types::InstalledApplication>{app};
  put(d);

  // The 5 s just bound a failure; Next returns once the event is queued.
  auto c = changes.Next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->after.DeviceID, "ACCC8E012345");
  EXPECT_FALSE(c->before.InstalledApplications && !c->before.InstalledApplications->empty());
  ASSERT_TRUE(c->after.InstalledApplications);
  EXPECT_EQ(c->after.InstalledApplications->at(0).ID, 8546);
  // The first write of d or the new record would show up here if either had been queued.
  EXPECT_FALSE(changes.Next(std::chrono::steady_clock::now() + 100ms));
}

}  // namespace
}  // namespace onboarding
