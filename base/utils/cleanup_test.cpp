/*
 * Checks which failures the clean-up helpers log, and that they make the call whatever its result.
 * The fakes return a preset status and count their calls; LogCapture is set up first in each test
 * and then holds what was logged. The transaction tests cover the exemption for ErrTxDone, and the
 * cursor test shows that closing has no such exemption.
 */
#include "base/utils/cleanup.h"

#include <gtest/gtest.h>

#include "testing/logcapture/logcapture.h"

namespace {

using testing_support::LogCapture;

class FakeTx : public utils::Rollbacker {
 public:
  explicit FakeTx(errors::Status result) : result_(std::move(result)) {}
  errors::Status Rollback() override {
    ++calls;
    return result_;
  }
  int calls = 0;

 private:
  errors::Status result_;
};

class FakeRows : public utils::Closer {
 public:
  explicit FakeRows(errors::Status result) : result_(std::move(result)) {}
  errors::Status Close() override {
    ++calls;
    return result_;
  }
  int calls = 0;

 private:
  errors::Status result_;
};

TEST(RollbackLogError, IgnoresAnEndedTransaction) {
  LogCapture c;
  FakeTx done(errors::Fail(utils::ErrTxDone));
  utils::RollbackLogError(done, logging::Level::kError);
  // The sentinel sits inside another error here, so the helper must look through the wrapping
  // rather than compare directly.
  FakeTx wrapped(errors::Wrap(utils::ErrTxDone, "rollback"));
  utils::RollbackLogError(wrapped, logging::Level::kError);
  FakeTx ok(errors::Ok());
  utils::RollbackLogError(ok, logging::Level::kError);
  // An ignored error still means that Rollback was called: once for each of the three objects.
  EXPECT_EQ(done.calls + wrapped.calls + ok.calls, 3);
  EXPECT_TRUE(c.Entries().empty());
}

TEST(RollbackLogError, LogsOtherFailuresAtTheLevelWithTheCallersLine) {
  LogCapture c;
  FakeTx tx(errors::Fail("disk I/O error"));
  // Through the base reference T is deduced as Rollbacker, so the template is shown to accept the
  // interface as well as a concrete type.
  utils::Rollbacker& r = tx;
  // The next line takes this call's line number as __LINE__ - 1, so the two must stay adjacent.
  utils::RollbackLogError(r, logging::Level::kWarn);
  const int line = __LINE__ - 1;
  const auto e = c.Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Message, "disk I/O error");
  EXPECT_EQ(e[0].Level, logging::Level::kWarn);
  EXPECT_EQ(e[0].Caller, fmt::format("base/utils/cleanup_test({})", line));
}

TEST(CloseLogError, LogsAFailure) {
  LogCapture c;
  FakeRows ok(errors::Ok());
  utils::CloseLogError(ok, logging::Level::kError);
  FakeRows bad(errors::Fail("close failed"));
  utils::CloseLogError(bad, logging::Level::kError);
  // a closed-transaction error is not special for a cursor
  FakeRows done(errors::Fail(utils::ErrTxDone));
  utils::CloseLogError(done, logging::Level::kDebug);
  const auto e = c.Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Message, "close failed");
  EXPECT_EQ(e[0].Level, logging::Level::kError);
  EXPECT_EQ(e[1].Message, utils::ErrTxDone.text);
  EXPECT_EQ(e[1].Level, logging::Level::kDebug);
}

TEST(IgnoreError, CallsButLogsNothing) {
  LogCapture c;
  // Neither error is ErrTxDone, so the silence comes from the helpers themselves.
  FakeTx tx(errors::Fail("x"));
  utils::RollbackIgnoreError(tx);
  FakeRows rows(errors::Fail("y"));
  utils::CloseIgnoreError(rows);
  EXPECT_EQ(tx.calls, 1);
  EXPECT_EQ(rows.calls, 1);
  EXPECT_TRUE(c.Entries().empty());
}

}  // namespace
