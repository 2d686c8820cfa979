/*
 * Checks that identity, text and attached data behave as expected when errors are wrapped, joined
 * or returned in a result. ErrA and ErrB share their text, so a comparison by text instead of
 * address would fail here.
 */
#include "base/errors/errors.h"

#include <gtest/gtest.h>

namespace {
const errors::Sentinel ErrA{"a happened"};
const errors::Sentinel ErrB{"a happened"};  // same text, other identity
}  // namespace

TEST(Errors, WrapKeepsCauseAndIdentity) {
  errors::Error e = errors::Error::Wrap(errors::Error::Wrap(ErrA, "inner"), "failed to get policy");
  EXPECT_EQ(e.Message(), "failed to get policy: inner: a happened");
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_FALSE(e.Is(ErrB));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "inner: a happened");
}

TEST(Errors, ResultHelpers) {
  auto f = [](bool fail) -> errors::Result<int> {
    // The wrapped error converts to a failed Result<int>, while the plain 7 below converts to a
    // successful one.
    if (fail) return errors::Wrapf(ErrB, "failed to read {}", "x");
    return 7;
  };
  EXPECT_EQ(*f(false), 7);
  auto r = f(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to read x: a happened");
  EXPECT_TRUE(errors::Is(r.error(), ErrB));
  EXPECT_EQ(fmt::format("{}", r.error()), "failed to read x: a happened");
}

TEST(Errors, JoinKeepsEveryPartReachable) {
  const errors::Sentinel ErrC{"c"};
  errors::Error j =
      errors::Join({errors::Error::Wrap(ErrA, "first"), errors::Error("plain"), ErrC});
  EXPECT_EQ(j.Message(), "first: a happened\nplain\nc");
  EXPECT_TRUE(j.Is(ErrA));
  EXPECT_TRUE(j.Is(ErrC));
  EXPECT_FALSE(j.Is(ErrB));
  EXPECT_TRUE(errors::Error::Wrap(j, "outer").Is(ErrC));  // through a wrap, too
  EXPECT_EQ(j.Parts().size(), 3u);
  EXPECT_EQ(errors::Join({}).Message(), "");
}

TEST(Errors, DataStaysWithTheErrorItself) {
  struct Status {
    int code;
  };
  errors::Error e = errors::Error::WithData(errors::Error::Of(ErrA, "status 404"), Status{404});
  ASSERT_NE(e.Data<Status>(), nullptr);
  EXPECT_EQ(e.Data<Status>()->code, 404);
  EXPECT_EQ(e.Data<int>(), nullptr);  // another type
  EXPECT_EQ(e.Message(), "status 404");
  EXPECT_TRUE(e.Is(ErrA));
  // Wrapping makes a new Impl with empty data; the value stays reachable through Cause().
  EXPECT_EQ(errors::Error::Wrap(e, "outer").Data<Status>(), nullptr);
  EXPECT_EQ(errors::Error("plain").Data<Status>(), nullptr);
}
