#include "program/revozoro/siteevents.h"

#include <gtest/gtest.h>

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
  std::stop_source give_up;
  std::jthread guard([&](std::stop_token st) {
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !st.stop_requested() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    give_up.request_stop();
  });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(changes->Next(give_up.get_token())) << i;
}

}  // namespace
}  // namespace revozoro
