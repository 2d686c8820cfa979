// The shared store fixture with the seven record types registered (tests).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "database/sql/db.h"
#include "eventsource/storefixture_test.h"
#include "types/register.h"

namespace types::testing {

class StoreTest : public eventsourcetest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (HasFatalFailure()) return;
    RegisterEntityTypes(*store_);
    ASSERT_TRUE(store_->EnsureSnapshotTableIsRemoved());
  }

  // One column of every row of a query.
  std::set<std::string> Texts(const std::string& query, const std::string& arg) {
    auto tx = db_->Begin(false);
    EXPECT_TRUE(tx);
    std::set<std::string> out;
    auto rows = tx->Query(query, arg);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().Message());
    if (!rows) return out;
    for (const auto& v : *rows) {
      if (v.Text()) out.insert(*v.Text());
    }
    return out;
  }
};

}  // namespace types::testing
