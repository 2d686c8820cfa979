/*
 * Tests for GetTypeInfo, built on small record types that each carry one set of declarations. Good
 * uses most options and is the source for the checks on flags, paths and field values. The types
 * after Log each break one rule and appear in a table that pairs them with the exact message
 * expected. Good and Log are the ones whose description must succeed.
 */
#include "eventsource/typeinfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "eventsource/records_test.h"

namespace tit {

using estore::Str;
using estore::Warranty;

// Followed by Good through an optional list. It has neither key nor version, and its members are
// plain, which is accepted because it is described below depth 0.
struct Conn {
  std::string DeviceID;
  std::vector<std::string> Detail;
};
BOOST_DESCRIBE_STRUCT(Conn, (), (DeviceID, Detail))
EVENTSOURCE_FIELDS(Conn, (Detail, "GDPR"))

struct Good {
  std::string ID;
  std::uint64_t Version = 0;
  Str IP;
  std::optional<std::vector<Conn>> Conns;
  std::optional<tit::Warranty> Warranty;
  Str Password;
  std::optional<std::vector<std::string>> Apps;
};
// The blanks around Password's options check that SplitOptions trims them, and "deletable" sits
// beside "key" although it applies to the whole type.
BOOST_DESCRIBE_STRUCT(Good, (), (ID, Version, IP, Conns, Warranty, Password, Apps))
EVENTSOURCE_FIELDS(Good, (ID, "key, deletable"), (Version, "version"), (IP, "mandatory,ifield"),
                   (Conns, "follow"), (Warranty, "follow"), (Password, " GDPR , local "),
                   (Apps, "ifield_count"))

struct Log {
  std::string ID;
  std::uint64_t Version = 0;
};
// The accepted order, with autoincrement after key; AutoFirst has the same options reversed.
BOOST_DESCRIBE_STRUCT(Log, (), (ID, Version))
EVENTSOURCE_FIELDS(Log, (ID, "key,autoincrement"), (Version, "version"))

struct AutoFirst {
  std::string ID;
  std::uint64_t Version = 0;
};
// Fails on the first option of ID, before "key" has been read.
BOOST_DESCRIBE_STRUCT(AutoFirst, (), (ID, Version))
EVENTSOURCE_FIELDS(AutoFirst, (ID, "autoincrement,key"), (Version, "version"))

struct TwoKeys {
  std::string ID;
  std::string ID2;
  std::uint64_t Version = 0;
};
// ID is accepted; the fault arises at ID2, when primaryKeyName is already set.
BOOST_DESCRIBE_STRUCT(TwoKeys, (), (ID, ID2, Version))
EVENTSOURCE_FIELDS(TwoKeys, (ID, "key"), (ID2, "key"), (Version, "version"))

struct IntKey {
  std::int64_t ID = 0;
  std::uint64_t Version = 0;
};
// The key option accepts text members only, so the integer is refused by its type.
BOOST_DESCRIBE_STRUCT(IntKey, (), (ID, Version))
EVENTSOURCE_FIELDS(IntKey, (ID, "key"), (Version, "version"))

struct SignedVersion {
  std::string ID;
  std::int64_t Version = 0;
};
// Has the right size but is signed, so only the unsigned test can refuse it.
BOOST_DESCRIBE_STRUCT(SignedVersion, (), (ID, Version))
EVENTSOURCE_FIELDS(SignedVersion, (ID, "key"), (Version, "version"))

struct TwoVersions {
  std::string ID;
  std::uint64_t Version = 0;
  std::uint64_t V2 = 0;
};
// Both members have a valid type, so it is the second declaration itself that is refused.
BOOST_DESCRIBE_STRUCT(TwoVersions, (), (ID, Version, V2))
EVENTSOURCE_FIELDS(TwoVersions, (ID, "key"), (Version, "version"), (V2, "version"))

struct NoVersion {
  std::string ID;
};
// Its only member is fine; the fault is found after the member walk, when no version has been
// noted.
BOOST_DESCRIBE_STRUCT(NoVersion, (), (ID))
EVENTSOURCE_FIELDS(NoVersion, (ID, "key"))

struct NoKey {
  std::uint64_t Version = 0;
};
// The counterpart of NoVersion: the version is present, so the message must be about the key.
BOOST_DESCRIBE_STRUCT(NoKey, (), (Version))
EVENTSOURCE_FIELDS(NoKey, (Version, "version"))

struct NotPointer {
  std::string ID;
  std::uint64_t Version = 0;
  std::string Name;
};
// Name carries no tag, so it runs into the rule that untagged members of a registered type must be
// optional.
BOOST_DESCRIBE_STRUCT(NotPointer, (), (ID, Version, Name))
EVENTSOURCE_FIELDS(NotPointer, (ID, "key"), (Version, "version"))

struct PlainMandatory {
  std::string ID;
  std::uint64_t Version = 0;
  std::string Name;
};
// Differs from NotPointer only by the tag on Name. The tag takes it past the rule for untagged
// members, and the "mandatory" option then gives its own message.
BOOST_DESCRIBE_STRUCT(PlainMandatory, (), (ID, Version, Name))
EVENTSOURCE_FIELDS(PlainMandatory, (ID, "key"), (Version, "version"), (Name, "mandatory"))

struct CountInt {
  std::string ID;
  std::uint64_t Version = 0;
  std::int64_t N = 0;
};
// The tagged integer gets past the rule for untagged members and is refused because it is not a
// list.
BOOST_DESCRIBE_STRUCT(CountInt, (), (ID, Version, N))
EVENTSOURCE_FIELDS(CountInt, (ID, "key"), (Version, "version"), (N, "ifield_count"))

struct Misspelt {
  std::string ID;
  std::uint64_t Version = 0;
  Str IP;
};
// A misspelt option must stop registration; if it were ignored, the field would silently have no
// index column.
BOOST_DESCRIBE_STRUCT(Misspelt, (), (ID, Version, IP))
EVENTSOURCE_FIELDS(Misspelt, (ID, "key"), (Version, "version"), (IP, "ifeld"))

struct TrailingComma {
  std::string ID;
  std::uint64_t Version = 0;
  Str IP;
};
// The comma yields an empty second option, which is why the expected message shows two blanks in a
// row.
BOOST_DESCRIBE_STRUCT(TrailingComma, (), (ID, Version, IP))
EVENTSOURCE_FIELDS(TrailingComma, (ID, "key"), (Version, "version"), (IP, "ifield,"))

struct FollowText {
  std::string ID;
  std::uint64_t Version = 0;
  Str IP;
};
// An optional text is not an optional record, so Followed gives void for it.
BOOST_DESCRIBE_STRUCT(FollowText, (), (ID, Version, IP))
EVENTSOURCE_FIELDS(FollowText, (ID, "key"), (Version, "version"), (IP, "follow"))

struct BadInner {
  // The lower-case name is the fault. It is met at depth 1, while FollowBad is being described.
  std::string a;
};
BOOST_DESCRIBE_STRUCT(BadInner, (), (a))

struct FollowBad {
  std::string ID;
  std::uint64_t Version = 0;
  std::optional<BadInner> In;
};
BOOST_DESCRIBE_STRUCT(FollowBad, (), (ID, Version, In))
EVENTSOURCE_FIELDS(FollowBad, (ID, "key"), (Version, "version"), (In, "follow"))

struct Lower {
  std::string ID;
  std::uint64_t Version = 0;
  Str name;
};
// name has no tag and is optional, so its lower-case first letter is the only thing to refuse.
BOOST_DESCRIBE_STRUCT(Lower, (), (ID, Version, name))
EVENTSOURCE_FIELDS(Lower, (ID, "key"), (Version, "version"))

}  // namespace tit

namespace eventsource {
namespace {

TEST(TypeInfo, DescribesKeyVersionFlagsAndFollowedPaths) {
  auto info = GetTypeInfo<tit::Good>();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->primaryKeyName, "ID");
  EXPECT_EQ(info->versionFieldName, "Version");
  EXPECT_TRUE(info->deletable);
  EXPECT_FALSE(info->autoIncrementKey);
  std::vector<std::string> paths;
  for (const auto& [p, f] : info->fields) paths.push_back(p);
  // The fields are in a std::map, so the paths come sorted by bytes: Conns stands before
  // Conns/Detail, and Detail before DeviceID.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"Apps", "Conns", "Conns/Detail", "Conns/DeviceID", "ID", "IP",
                                      "Password", "Version", "Warranty", "Warranty/Registered",
                                      "Warranty/WarrantyDate", "Warranty/Years"}));
  const auto& f = info->fields;
  EXPECT_TRUE(f.at("IP").mandatory && f.at("IP").ifield);
  EXPECT_EQ(std::string(f.at("IP").sqlType), "TEXT");
  EXPECT_EQ(f.at("IP").declaredType, "*string");
  EXPECT_TRUE(f.at("Password").GDPR && f.at("Password").local);
  EXPECT_TRUE(f.at("Apps").ifieldCount);
  EXPECT_TRUE(f.at("Warranty/WarrantyDate").ifield);
  EXPECT_TRUE(f.at("Warranty/Registered").ifield);
  EXPECT_EQ(std::string(f.at("Warranty/Registered").sqlType), "INTEGER");
  EXPECT_FALSE(f.at("Warranty/Years").ifield);
  // The flag was declared inside Conn and must survive being copied under the longer path, even
  // though the path leads through a list.
  EXPECT_TRUE(f.at("Conns/Detail").GDPR);

  auto log = GetTypeInfo<tit::Log>();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->autoIncrementKey);
}

TEST(TypeInfo, FieldValuesByPath) {
  auto info = GetTypeInfo<tit::Good>();
  ASSERT_TRUE(info);
  const auto& f = info->fields;
  tit::Good g;
  // Absent along the way: no value.
  EXPECT_FALSE(f.at("IP").column(&g)->has_value());
  // Here the outer optional is empty, so the wrapper must answer without calling the inner
  // function; IP above tests an absent member itself.
  EXPECT_FALSE(f.at("Warranty/Registered").column(&g)->has_value());
  EXPECT_FALSE(f.at("Apps").count(&g)->has_value());
  g.IP = "10.0.0.1";
  g.Warranty = tit::Warranty{"2030-01-01", true, 3};
  g.Apps = std::vector<std::string>{"a", "b", "c"};
  // The first star unwraps the result, the second the optional inside it.
  EXPECT_EQ(**f.at("IP").column(&g), ColumnValue(std::string("10.0.0.1")));
  // A bool is stored as an integer, so true must come back as 1.
  EXPECT_EQ(**f.at("Warranty/Registered").column(&g), ColumnValue(std::int64_t{1}));
  EXPECT_EQ(**f.at("Warranty/WarrantyDate").column(&g), ColumnValue(std::string("2030-01-01")));
  EXPECT_EQ(**f.at("Apps").count(&g), 3);
  // A path through a list names no single record.
  g.Conns = std::vector<tit::Conn>{{"d1", {}}};
  // Conns now has an element. While it was absent, the same call would have given no value instead
  // of this error.
  auto through = f.at("Conns/DeviceID").column(&g);
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().Is(ErrObjectFieldNotFound));
  // A value without a column type.
  auto list = f.at("Conns").column(&g);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "could not find SQL type for *[]tit.Conn");
}

// Each entry holds a pointer to GetTypeInfo for one faulty type and the full message, compared as
// a whole so that a change in wording shows up here.
TEST(TypeInfo, RegistrationFaultsAndTheirMessages) {
  struct Case {
    const char* name;
    std::function<errors::Result<TypeInfo>()> get;
    const char* want;
  } cases[] = {
      {"autoincrement before key", GetTypeInfo<tit::AutoFirst>,
       "autoincrement should follow the key attribute"},
      {"two keys", GetTypeInfo<tit::TwoKeys>, "duplicate primary key declaration in TwoKeys"},
      {"integer key", GetTypeInfo<tit::IntKey>, "key must be a string"},
      {"signed version", GetTypeInfo<tit::SignedVersion>, "version must be an uint64"},
      {"two versions", GetTypeInfo<tit::TwoVersions>,
       "duplicate version field declaration in TwoVersions"},
      {"no version", GetTypeInfo<tit::NoVersion>, "the type NoVersion has no uint64 version field"},
      {"no key", GetTypeInfo<tit::NoKey>, "the type NoKey has no primary key"},
      {"plain untagged", GetTypeInfo<tit::NotPointer>, "field NotPointer.Name is not a pointer"},
      {"plain mandatory", GetTypeInfo<tit::PlainMandatory>,
       "mandatory field Name is not a pointer in PlainMandatory"},
      {"count on integer", GetTypeInfo<tit::CountInt>,
       "ifield_count field N is not a slice in CountInt"},
      {"misspelt", GetTypeInfo<tit::Misspelt>, "unknown struct tag ifeld on Misspelt"},
      {"trailing comma", GetTypeInfo<tit::TrailingComma>, "unknown struct tag  on TrailingComma"},
      {"follow text", GetTypeInfo<tit::FollowText>, "follow on a non struct type FollowText "},
      {"follow fails", GetTypeInfo<tit::FollowBad>,
       "could not get typeinfo for FollowBad.In:the type BadInner contains an unexported field a"},
      {"unexported", GetTypeInfo<tit::Lower>, "the type Lower contains an unexported field name"},
      {"not a record", GetTypeInfo<std::string>, "you can only add struct types to the database"},
  };
  for (const auto& c : cases) {
    auto info = c.get();
    // ASSERT ends the test at once, because reading error() below makes sense only for a failed
    // result.
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().Message(), c.want) << c.name;
  }
}

// Good passing shows that the rules for the registered type are not applied one level down: the
// untagged plain member that fails in NotPointer is accepted in a followed record.
TEST(TypeInfo, FollowedRecordsNeedNoKeyOrVersionAndMayHoldPlainMembers) {
  // Warranty has plain members and neither key nor version; Good follows it.
  EXPECT_TRUE(GetTypeInfo<tit::Good>());
}

}  // namespace
}  // namespace eventsource
