/*
 * Pins down the exact bytes, JSON, column values and type names that the codec produces for three
 * sample records. The records are described and tagged at the top, and small helpers then encode
 * them in the nested or the top-level form and decode them again. Expected bytes are compared as
 * hex, so a change in key order, integer width or omission shows up as a failure. Since these
 * bytes are the stored form, changing an expectation means changing how existing data is read.
 */
#include "eventsource/codec.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eventsource/describe.h"
#include "testing/hex/hex.h"

namespace estest {

enum class Color : std::int64_t { kRed = 0, kBlue = 1 };

// Stands for string types that derive from std::string. Such a type must be handled as text
// throughout: a MessagePack string, a JSON string and a TEXT column.
struct PasswordString : std::string {
  using std::string::string;
};

struct Inner {
  std::string Name;
  std::int64_t Count = 0;
  // Has no entry in EVENTSOURCE_FIELDS, so it keeps its member name as the key and is written as
  // nil when absent.
  std::optional<std::string> Note;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, Count, Note))
EVENTSOURCE_FIELDS(Inner, (Name, "", "name"), (Count, "", "count,omitempty"))

struct Window {
  timeutil::Time StartDate;
  std::vector<std::int64_t> Weekdays;
  std::int64_t StartHour = 0;
  bool ASAP = false;
  // Its "-" tag keeps it out of both the nested stored form and JSON.
  std::string Secret;
};
BOOST_DESCRIBE_STRUCT(Window, (), (StartDate, Weekdays, StartHour, ASAP, Secret))
EVENTSOURCE_FIELDS(Window, (StartDate, "", "start_date,omitempty"),
                   (Weekdays, "", "weekdays,omitempty"), (StartHour, "", "start_hour"),
                   (ASAP, "", "asap"), (Secret, "", "-"))

struct Rec {
  std::string ID;
  std::uint64_t Version = 0;
  std::optional<std::string> B;
  std::optional<std::int64_t> A;
  std::optional<estest::Inner> In;
  std::optional<std::map<std::string, std::int64_t>> M;
  std::optional<timeutil::Time> When;
  std::optional<std::vector<std::uint8_t>> Raw;
  // The type is qualified because the member takes over the name Color inside the struct.
  std::optional<estest::Color> Color;
  std::optional<PasswordString> Pw;
  std::optional<std::vector<estest::Inner>> List;
  std::optional<double> F;
  std::optional<nlohmann::json> Any;
};
BOOST_DESCRIBE_STRUCT(Rec, (), (ID, Version, B, A, In, M, When, Raw, Color, Pw, List, F, Any))
EVENTSOURCE_FIELDS(Rec, (ID, "key"), (Version, "version"))

}  // namespace estest

namespace eventsource {
namespace {

using estest::Inner;
using estest::Rec;
using estest::Window;
using testing_support::Hex;

template <class T>
std::string Nested(const T& v) {
  std::string b;
  msgpack::Writer w(b);
  Encode(w, v);
  return b;
}

// Calls EncodeFields directly, because Encode on a record would give the nested form instead.
std::string Fields(const Rec& r) {
  std::string b;
  msgpack::Writer w(b);
  StructMeta<Rec>::Get().EncodeFields(w, r);
  return b;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function that returns void; on failure the
// partly filled record is still returned.
Rec DecodeFields(const std::string& b) {
  Rec r;
  msgpack::Reader rd(b);
  auto s = StructMeta<Rec>::Get().DecodeFields(rd, r);
  EXPECT_TRUE(s) << s.error().Message();
  return r;
}

// The leading 8d is a map of 13 entries: all members appear, with c0 (nil) for the absent ones.
TEST(StoredForm, TopLevelFieldsUnderTheirNamesInByteOrder) {
  Rec r;
  r.ID = "k";
  r.Version = 2;
  r.B = "x";
  // A Any B Color F ID In List M Pw Raw Version When
  EXPECT_EQ(Hex(Fields(r)),
            "8d"
            "a141c0"              // A: nil
            "a3416e79c0"          // Any
            "a142a178"            // B: "x"
            "a5436f6c6f72c0"      // Color
            "a146c0"              // F
            "a24944a16b"          // ID: "k"
            "a2496ec0"            // In
            "a44c697374c0"        // List
            "a14dc0"              // M
            "a25077c0"            // Pw
            "a3526177c0"          // Raw
            "a756657273696f6e02"  // Version: 2
            "a45768656ec0");      // When
}

TEST(StoredForm, NestedRecordsUnderJsonNamesWithOmitEmpty) {
  Inner in{"n", 0, std::nullopt};
  // "Note" < "count" < "name" in byte order; count is empty and omitted.
  EXPECT_EQ(Hex(Nested(in)), "82a44e6f7465c0a46e616d65a16e");
  // 300 is 0x012c and takes the 16-bit form d1. Being non-zero, count is now written, so the
  // header grows from 82 to 83.
  in.Count = 300;
  in.Note = "z";
  EXPECT_EQ(Hex(Nested(in)), "83a44e6f7465a17aa5636f756e74d1012ca46e616d65a16e");

  Window w;  // zero start date and empty weekdays are left out; Secret is never written
  w.Secret = "s";
  EXPECT_EQ(Hex(Nested(w)), "82a461736170c2aa73746172745f686f757200");
  // One second after the epoch fits the 4-byte timestamp: d6 ff, then 00000001.
  w.StartDate = timeutil::Time::FromUnix(1, 0);
  w.Weekdays = {1, 2};
  EXPECT_EQ(Hex(Nested(w)),
            "84a461736170c2aa73746172745f64617465d6ff00000001aa73746172745f686f757200"
            "a87765656b6461797392"
            "0102");
}

TEST(StoredForm, ValuesOfEveryKind) {
  Rec r;
  r.ID = "k";
  r.M = std::map<std::string, std::int64_t>{{"b", 2}, {"a", -1}, {"B", 200}};
  r.When = timeutil::Time::FromUnix(1709287200, 500000000).In(std::chrono::hours(1));
  r.Raw = std::vector<std::uint8_t>{1, 2, 3};
  r.Color = estest::Color::kBlue;
  r.Pw = estest::PasswordString("pw");
  r.F = 1.5;
  r.List = std::vector<Inner>{{"a", 1, {}}};
  const std::string b = Fields(r);
  const std::string h = Hex(b);
  EXPECT_NE(h.find("a14d83a142d100c8a161ffa16202"), std::string::npos) << h;  // M sorted
  // This is the 8-byte timestamp, which holds the nanoseconds shifted left by two bits above 34
  // bits of seconds: 500000000 times 4 is 0x77359400, and 1709287200 is 0x65e1a720. The one-hour
  // offset leaves no trace in it.
  EXPECT_NE(h.find("a45768656ed7ff7735940065e1a720"), std::string::npos) << h;
  EXPECT_NE(h.find("a3526177c403010203"), std::string::npos) << h;
  EXPECT_NE(h.find("a5436f6c6f7201"), std::string::npos) << h;
  EXPECT_NE(h.find("a25077a27077"), std::string::npos) << h;
  EXPECT_NE(h.find("a146cb3ff8000000000000"), std::string::npos) << h;

  Rec back = DecodeFields(b);
  EXPECT_TRUE(Equal(back.M, r.M));
  ASSERT_TRUE(back.When);
  EXPECT_EQ(*back.When, *r.When);  // the same instant, read back in UTC
  EXPECT_EQ(back.When->OffsetSeconds(), 0);
  EXPECT_EQ(back.Raw, r.Raw);
  EXPECT_EQ(back.Color, r.Color);
  EXPECT_EQ(*back.Pw, "pw");
  EXPECT_EQ(back.F, 1.5);
  ASSERT_TRUE(back.List);
  EXPECT_EQ((*back.List)[0].Name, "a");
  EXPECT_FALSE(back.B);
}

// Fills two maps with the same keys in opposite orders; the bytes must match because the map sorts
// them as Z, a, aa, m, x.
TEST(StoredForm, EncodingIsCanonical) {
  Rec a;
  a.ID = "k";
  a.M.emplace();
  Rec b = a;
  for (std::string k : {"x", "a", "m", "Z", "aa"}) (*a.M)[k] = 1;
  for (std::string k : {"aa", "Z", "m", "a", "x"}) (*b.M)[k] = 1;
  EXPECT_EQ(Fields(a), Fields(b));
  EXPECT_EQ(Fields(a), Fields(a));
}

TEST(StoredForm, ZeroTimeRoundTrips) {
  Rec r;
  r.When = timeutil::Time();
  const std::string h = Hex(Fields(r));
  // The zero time lies before 1970. Its negative seconds need the 12-byte timestamp, c7 0c ff,
  // with four bytes of nanoseconds and a signed 64-bit second count.
  EXPECT_NE(h.find("a45768656ec70cff00000000fffffff1886e0900"), std::string::npos) << h;
  Rec back = DecodeFields(Fields(r));
  ASSERT_TRUE(back.When);
  EXPECT_TRUE(back.When->IsZero());
}

TEST(StoredForm, DecodingSkipsUnknownEntriesAndReadsNilAsZero) {
  std::string b;
  msgpack::Writer w(b);
  w.MapHeader(4);
  w.Str("Unknown");
  w.ArrayHeader(2);
  w.Int(1);
  w.Str("x");
  w.Str("ID");
  w.Str("key");
  // Keys are out of table order on purpose. In the order Note, count, name, the key name comes
  // last, so count after it has to be found by the search and not by the next-key shortcut.
  w.Str("In");
  w.MapHeader(3);
  w.Str("name");
  w.Nil();  // plain member: zero value
  w.Str("extra");
  w.Bool(true);
  w.Str("count");
  w.Uint(7);
  w.Str("Any");
  w.MapHeader(1);
  w.Str("k");
  w.ArrayHeader(1);
  w.Int(-3);
  Rec r = DecodeFields(b);
  EXPECT_EQ(r.ID, "key");
  ASSERT_TRUE(r.In);
  EXPECT_EQ(r.In->Name, "");
  EXPECT_EQ(r.In->Count, 7);
  ASSERT_TRUE(r.Any);
  EXPECT_EQ(*r.Any, nlohmann::json::parse(R"({"k":[-3]})"));
}

// 300 is a valid int64 but too big for int8, so the narrowing step fails; a string fails when the
// integer is read.
TEST(StoredForm, DecodingRejectsWrongTypesAndOverflow) {
  std::string b;
  msgpack::Writer w(b);
  w.Int(300);
  std::optional<std::int8_t> i8;
  msgpack::Reader r(b);
  auto s = Decode(r, i8);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "value 300 overflows int8");

  std::string b2;
  msgpack::Writer w2(b2);
  w2.Str("x");
  std::int64_t n = 0;
  msgpack::Reader r2(b2);
  EXPECT_FALSE(Decode(r2, n));
}

TEST(JsonForm, RecordsAndNestedRecords) {
  Rec r;
  r.ID = "k";
  r.Version = 3;
  r.In = Inner{"n", 0, "z"};
  r.Raw = std::vector<std::uint8_t>{0xff, 0x00};
  r.When = timeutil::Time::FromUnix(1709287200, 500000000).In(std::chrono::hours(1));
  r.M = std::map<std::string, std::int64_t>{{"a", 1}};
  nlohmann::json j = ToJson(r);
  EXPECT_EQ(j["ID"], "k");
  EXPECT_EQ(j["Version"], 3);
  EXPECT_EQ(j["B"], nullptr);
  // The zero Count is left out by omitempty, and reading the object back leaves it at its default
  // of 0.
  EXPECT_EQ(j["In"], nlohmann::json::parse(R"({"name":"n","Note":"z"})"));
  EXPECT_EQ(j["Raw"], "/wA=");
  EXPECT_EQ(j["When"], "2024-03-01T11:00:00.5+01:00");

  Rec back;
  ASSERT_TRUE(FromJson(j, back));
  EXPECT_TRUE(Equal(back, r));
  EXPECT_EQ(back.When->OffsetSeconds(), 3600);

  // JSON's omitempty never leaves out a time or a record.
  Window w;
  // Weekdays disappears because an empty list is empty under both sets of rules, while the zero
  // start date stays.
  w.Secret = "hidden";
  nlohmann::json wj = ToJson(w);
  EXPECT_EQ(wj, nlohmann::json::parse(
                    R"({"start_date":"0001-01-01T00:00:00Z","start_hour":0,"asap":false})"));
}

TEST(Equality, FollowsTheJsonForm) {
  Rec a, b;
  EXPECT_TRUE(Equal(a, b));
  b.List = std::vector<Inner>{};
  EXPECT_FALSE(Equal(a, b));  // absent and empty lists differ
  a.List = std::vector<Inner>{};
  EXPECT_TRUE(Equal(a, b));
  a.When = timeutil::Time::FromUnix(10, 0);
  b.When = timeutil::Time::FromUnix(10, 0).In(std::chrono::hours(2));
  EXPECT_FALSE(Equal(a, b));  // same instant, another zone
  b.When = a.When;
  a.In = Inner{"x", 1, std::nullopt};
  b.In = Inner{"x", 1, std::nullopt};
  EXPECT_TRUE(Equal(a, b));
  // An empty string is still a present value, so it differs from nullopt.
  b.In->Note = "";
  EXPECT_FALSE(Equal(a, b));
}

TEST(Columns, TypesAndValues) {
  EXPECT_STREQ(SqlTypeOf<std::optional<std::string>>(), "TEXT");
  EXPECT_STREQ(SqlTypeOf<estest::PasswordString>(), "TEXT");
  EXPECT_STREQ(SqlTypeOf<std::optional<std::int64_t>>(), "INTEGER");
  EXPECT_STREQ(SqlTypeOf<std::optional<bool>>(), "INTEGER");
  EXPECT_STREQ(SqlTypeOf<std::optional<estest::Color>>(), "INTEGER");
  EXPECT_STREQ(SqlTypeOf<timeutil::Time>(), "INTEGER");
  EXPECT_STREQ(SqlTypeOf<double>(), "REAL");
  EXPECT_EQ(SqlTypeOf<std::optional<std::vector<Inner>>>(), nullptr);
  EXPECT_EQ(SqlTypeOf<std::uint64_t>(), nullptr);

  EXPECT_EQ(ColumnOf(true), ColumnValue(std::int64_t{1}));
  EXPECT_EQ(ColumnOf(estest::Color::kBlue), ColumnValue(std::int64_t{1}));
  // 09:00 UTC shown at +01:00 becomes 10:00. The column text keeps the fraction and the offset;
  // the cases below show UTC as +00:00 and no fraction for whole seconds.
  auto t = timeutil::Time::Date(2024, 3, 1, 9, 0, 0, 500000000).In(std::chrono::hours(1));
  EXPECT_EQ(ColumnOf(t), ColumnValue(std::string("2024-03-01 10:00:00.5+01:00")));
  EXPECT_EQ(ColumnOf(timeutil::Time::Date(2024, 3, 1, 9, 0, 0)),
            ColumnValue(std::string("2024-03-01 09:00:00+00:00")));
  EXPECT_EQ(ColumnOf(timeutil::Time::Date(2024, 3, 1, 9, 0, 0).In(std::chrono::minutes(-90))),
            ColumnValue(std::string("2024-03-01 07:30:00-01:30")));
}

// Optionals and lists add their prefixes from the outside in, and the C++ scope estest::Inner is
// shown with a dot.
TEST(DeclaredTypeName, NamesAsMessagesShowThem) {
  EXPECT_EQ(DeclaredTypeName<std::optional<std::string>>(), "*string");
  EXPECT_EQ(DeclaredTypeName<std::optional<std::vector<Inner>>>(), "*[]estest.Inner");
  EXPECT_EQ((DeclaredTypeName<std::map<std::string, std::int64_t>>()), "map[string]int64");
  EXPECT_EQ(DeclaredTypeName<std::vector<std::uint8_t>>(), "[]uint8");
  EXPECT_EQ(DeclaredTypeName<timeutil::Time>(), "time.Time");
}

}  // namespace
}  // namespace eventsource
