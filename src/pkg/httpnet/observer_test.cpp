#include "pkg/httpnet/observer.h"

#include <gtest/gtest.h>

namespace httpnet {
namespace {

TEST(ObserverTest, SiteChanges) {
  struct Case {
    bool initial;
    std::optional<bool> before, after;
    bool want;
  } cases[] = {
      {false, std::nullopt, true, true},           // absent then set to true
      {true, true, false, false},                  // true then false
      {true, true, std::nullopt, true},            // true then absent: unchanged
      {false, std::nullopt, std::nullopt, false},  // other fields changed
      {true, true, true, true},
      {false, false, false, false},
  };
  for (const auto& c : cases) {
    AuthenticationObserver o(c.initial);
    o.OnSiteChange({c.before, c.after});
    EXPECT_EQ(o.IsBasicAllowed(), c.want);
  }
}

}  // namespace
}  // namespace httpnet
