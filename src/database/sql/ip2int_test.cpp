/*
 * Checks ip2int through real connections and, with the same table of texts, the C++ parser beneath
 * it. The fixture opens a fresh WAL database per test; one test covers values and error texts, the
 * other an index built on the function and its presence on several connections at once.
 */
#include "database/sql/ip2int.h"

#include <gtest/gtest.h>

#include "database/sql/db.h"
#include "database/sql/helpers_test.h"

namespace {

class IP2IntTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = *sql::DB::Open(dir_.File("ip.sqlite3") + "?_journal_mode=WAL"); }
  // Declared before db_, so the database handle is dropped before its directory is removed.
  sqltest::TempDir dir_;
  std::shared_ptr<sql::DB> db_;
};

TEST_F(IP2IntTest, GoodAndBadText) {
  struct Case {
    const char* in;
    int64_t want;  // -1: "not a valid IP number"
  } cases[] = {
      {"1.2.3.4", 16909060},
      {"255.255.255.255", 4294967295},
      {"0.0.0.0", 0},
      {"+1.2.3.4", 16909060},
      {"01.002.3.4", 16909060},
      {"-0.1.2.3", 66051},
      {"192.168.0.10", 3232235530},
      {"1.2.3", -1},
      {"1.2.3.4.5", -1},
      {"1.2.3.256", -1},
      {"1.-2.3.4", -1},
      {"1.2.3.a", -1},
      {"1.2.3.4a", -1},
      {"1..3.4", -1},
      {"1.2.3.", -1},
      {" 1.2.3.4", -1},
      {"+.1.2.3", -1},
      {"99999999999999999999.1.2.3", -1},
      {"", -1},
  };
  auto tx = db_->MustBegin(false);
  for (const auto& c : cases) {
    auto v = tx.QueryRow("SELECT ip2int(?)", c.in);
    if (c.want < 0) {
      ASSERT_FALSE(v) << c.in;
      EXPECT_EQ(v.error().Message(), "not a valid IP number") << c.in;
    } else {
      ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
      EXPECT_EQ(*v, sql::Value(c.want)) << c.in;
    }
    EXPECT_EQ(sql::ParseIP2Int(c.in).value_or(-1), c.want) << c.in;
  }
  // A blob holding the same characters is read like text.
  EXPECT_EQ(*tx.QueryRow("SELECT ip2int(?)", sql::Bytes{'1', '.', '2', '.', '3', '.', '4'}),
            sql::Value(16909060));
  // Numbers and NULL are refused by type before any parsing, even 16909060, which is itself a
  // valid result.
  for (const char* q : {"SELECT ip2int(NULL)", "SELECT ip2int(16909060)", "SELECT ip2int(1.5)"}) {
    auto v = tx.QueryRow(q);
    ASSERT_FALSE(v) << q;
    EXPECT_EQ(v.error().Message(), "argument must be BLOB or TEXT") << q;
  }
}

TEST_F(IP2IntTest, DeterministicOnEveryConnectionSoIndexesCanUseIt) {
  {
    auto tx = db_->MustBegin(true);
    // CREATE INDEX fails here if the function is not deterministic, and each INSERT calls it to
    // fill the index.
    ASSERT_TRUE(
        tx.Exec("CREATE TABLE dev (ip TEXT); CREATE INDEX dev_ip ON dev (ip2int(ip));"
                "INSERT INTO dev VALUES ('10.0.0.2'), ('9.255.0.1'), ('10.0.0.10');"));
    tx.MustCommit();
  }
  // Several transactions at once: each on a connection of its own, each with the function.
  std::vector<sql::Tx> open;
  for (int i = 0; i < 3; ++i) open.push_back(db_->MustBegin(false));
  for (auto& tx : open) {
    auto rows =
        tx.Query("SELECT ip FROM (SELECT ip, ip2int(ip) AS ipnum FROM dev) ORDER BY ipnum DESC");
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(*rows, (std::vector<sql::Value>{sql::Value("10.0.0.10"), sql::Value("10.0.0.2"),
                                              sql::Value("9.255.0.1")}));
  }
}

}  // namespace
