/*
 * Checks that wrapping puts the new text in front, keeps the wrapped error as the cause, and still
 * matches a sentinel by its identity and not by its text.
 */
#include "pkg/errors/errors.h"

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
  // Cause takes off one layer only, so the inner wrapping is still there.
  EXPECT_EQ(e.Cause()->Message(), "inner: a happened");
}

TEST(Errors, ResultHelpers) {
  auto f = [](bool fail) -> errors::Result<int> {
    if (fail) return errors::Wrapf(ErrB, "failed to read {}", "x");
    return 7;
  };
  EXPECT_EQ(*f(false), 7);
  auto r = f(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to read x: a happened");
  // The match also holds through a Result and the formatting form, Wrapf.
  EXPECT_TRUE(errors::Is(r.error(), ErrB));
  EXPECT_EQ(fmt::format("{}", r.error()), "failed to read x: a happened");
}
