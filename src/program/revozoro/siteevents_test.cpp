#include "program/revozoro/siteevents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/eventually/eventually.h"
#include "types/site.h"
#include "types/store_test.h"

namespace revozoro {
namespace {

using testing_support::Eventually;

using namespace std::chrono_literals;

class SiteEventsTest : public types::testing::StoreTest {
 protected:
  void PutSite(types::Site s) {
    s.ID = "site-1";
    auto tx = store_->Begin(true);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Put(s));
    ASSERT_TRUE(tx->Commit());
  }
};

TEST_F(SiteEventsTest, AllowBasicFollowsTheSiteRecord) {
  PutSite({});  // a record without the field
  auto observer = httpnet::NewAuthenticationObserver(false);
  auto follower = FollowAllowBasicAuth(store_->ObserveRealtime<types::Site>(), observer);
  for (bool allowed : {true, false, true}) {
    types::Site s;
    s.AllowBasicAuth = allowed;
    PutSite(s);
    EXPECT_TRUE(Eventually([&] { return observer->IsBasicAllowed() == allowed; })) << allowed;
  }
  follower.Stop();  // joins the thread that waits on the stream
}

TEST_F(SiteEventsTest, EverySiteChangeReachesTheAnnouncersQueue) {
  auto changes = std::make_shared<scdiscovery::ChangeQueue>();
  auto follower = FollowSiteChanges(store_->ObserveRealtime<types::Site>(), changes);
  for (int i = 0; i < 3; ++i) {
    types::Site s;
    s.Name = "name " + std::to_string(i);
    PutSite(s);
  }
  // Changes that came before the listener are handed to it at once, later ones as they come.
  std::atomic<int> heard{0};
  changes->Listen([&] { ++heard; });
  types::Site s;
  s.Name = "name 3";
  PutSite(s);
  EXPECT_TRUE(Eventually([&] { return heard == 4; }));
  follower.Stop();
  changes->Unlisten();
  EXPECT_EQ(heard, 4);
}

}  // namespace
}  // namespace revozoro
