/*
 * Runs the bucket calls of a transaction against a real SQLite file: raw values, deletion and JSON
 * values. The fixture gives each test its own database with an empty bucket table, and each test
 * then begins its own transactions on that handle. Results are checked by reading back through the
 * same calls, and failures by error identity or message prefix.
 */
#include "database/sql/bucket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/sql/db.h"
#include "database/sql/helpers_test.h"

namespace {

struct Settings {
  std::string track;
  int retries = 0;
  std::vector<std::string> hosts;
  bool operator==(const Settings&) const = default;
};
// Generates the to_json and from_json that SetJSONValue and GetJSONValue rely on. It must stay in
// the namespace of Settings, where argument-dependent lookup finds them, and a field left out of
// the list would not be stored.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Settings, track, retries, hosts)

class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *sql::DB::Open(dir_.File("b.sqlite3") + "?_journal_mode=WAL");
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(
        tx.Exec("CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB);"
                "CREATE UNIQUE INDEX bucket_key ON bucket (key);"));
    // Ends the write transaction before the test body starts; a second write Begin would otherwise
    // wait for the writer lock without time limit.
    tx.MustCommit();
  }
  // Declared before db_, so it is destroyed after it: the handle goes first, while the directory
  // object still exists.
  sqltest::TempDir dir_;
  std::shared_ptr<sql::DB> db_;
};

TEST_F(BucketTest, SetReplacesGetReadsDeleteRemoves) {
  auto tx = db_->MustBegin(true);
  ASSERT_TRUE(tx.SetValue("track", "beta"));
  ASSERT_TRUE(tx.SetValue("track", "stable"));
  ASSERT_TRUE(tx.SetValue("Track", "other"));  // keys are exact: another key
  ASSERT_TRUE(tx.SetValue("empty", std::string_view()));
  // Plain SQL puts a real NULL in the row, which must read as empty and not as a missing key.
  ASSERT_TRUE(tx.Exec("INSERT INTO bucket VALUES ('null', NULL)"));
  EXPECT_EQ(*tx.QueryRow("SELECT count(*) FROM bucket WHERE key = 'track'"), sql::Value(1));
  EXPECT_EQ(*tx.GetValue("track"),
            sql::Bytes(sql::AsBytes("stable").begin(), sql::AsBytes("stable").end()));
  EXPECT_EQ(sql::AsText(*tx.GetValue("Track")), "other");
  EXPECT_TRUE(tx.GetValue("empty")->empty());
  EXPECT_TRUE(tx.GetValue("null")->empty());
  EXPECT_EQ(tx.GetValue(" track").error().Identity(), &sql::ErrValueNotFound);

  ASSERT_TRUE(tx.DeleteValue("track"));
  ASSERT_TRUE(tx.DeleteValue("never-there"));
  auto gone = tx.GetValue("track");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Identity(), &sql::ErrValueNotFound);
  EXPECT_EQ(gone.error().Message(), "value not found");
  tx.MustCommit();
}

TEST_F(BucketTest, DeleteInAReadTransactionIsRefused) {
  {
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(tx.SetValue("k", "v"));
    tx.MustCommit();
  }
  auto tx = db_->MustBegin(false);
  auto st = tx.DeleteValue("k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sql::ErrWriteInReadTx));
  EXPECT_EQ(sql::AsText(*tx.GetValue("k")), "v");
}

TEST_F(BucketTest, JSONValues) {
  auto tx = db_->MustBegin(true);
  Settings in{"nightly", 3, {"a.example", "b.example"}};
  ASSERT_TRUE(tx.SetJSONValue("settings", in));
  // nlohmann::json keeps object keys sorted, so hosts comes first although the macro lists track
  // first.
  EXPECT_EQ(sql::AsText(*tx.GetValue("settings")),
            R"({"hosts":["a.example","b.example"],"retries":3,"track":"nightly"})");
  Settings out;
  ASSERT_TRUE(tx.GetJSONValue("settings", out));
  EXPECT_EQ(out, in);

  // Starts as the opposite of the stored value, so a read that wrote nothing would be noticed.
  bool flag = true;
  ASSERT_TRUE(tx.SetJSONValue("flag", false));
  ASSERT_TRUE(tx.GetJSONValue("flag", flag));
  EXPECT_FALSE(flag);

  // Missing: the same identity as GetValue, the destination untouched.
  Settings untouched{"keep", 1, {}};
  auto missing = tx.GetJSONValue("nope", untouched);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Identity(), &sql::ErrValueNotFound);
  EXPECT_EQ(untouched.track, "keep");

  ASSERT_TRUE(tx.SetValue("garbage", "not json"));
  auto bad = tx.GetJSONValue("garbage", out);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(sql::ErrValueNotFound));
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("failed to decode value to json, "));
  EXPECT_GT(bad.error().Message().size(), std::string("failed to decode value to json, ").size());

  // Valid JSON of the wrong shape is a decoding failure too.
  ASSERT_TRUE(tx.SetValue("shape", "[1,2]"));
  // The text parses, but from_json looks up fields by name and throws on an array.
  EXPECT_THAT(tx.GetJSONValue("shape", out).error().Message(),
              ::testing::StartsWith("failed to decode value to json, "));

  // The byte 0xff never occurs in UTF-8, so dump() throws and SetValue is not reached.
  auto enc = tx.SetJSONValue("bad-utf8", std::string("\xff\xfe"));
  ASSERT_FALSE(enc);
  EXPECT_THAT(enc.error().Message(), ::testing::StartsWith("failed to encode value to json, "));
  tx.MustCommit();
}

}  // namespace
