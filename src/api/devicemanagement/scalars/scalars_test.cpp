/*
 * Runs tables of input and expected output through the scalar functions, covering accepted forms,
 * rejected forms and the exact error texts. DayTime cases go through decoding and writing back in
 * one step, Time cases only through writing, and Map cases only through decoding. Each case is
 * independent, so a new one needs just a table row.
 */
#include "api/devicemanagement/scalars/scalars.h"

#include <gtest/gtest.h>

namespace scalars {
namespace {

using graphql::Json;

TEST(DayTime, DecodesAndWritesBack) {
  struct Case {
    Json in;
    std::string out;  // written back, or the error text
  };
  // Short and over-long numbers are accepted and come back padded to two digits, while a space
  // anywhere makes the input fail. 24:00 and 24:01 mark the two sides of the end-of-day rule.
  const Case cases[] = {
      {"00:00", "00:00"},
      {"23:59", "23:59"},
      {"24:00", "24:00"},
      {"7:5", "07:05"},
      {"007:05", "07:05"},
      {"+7:05", "07:05"},
      {"24:01", "DayTime must be on the form HH:MM"},
      {"25:00", "DayTime must be on the form HH:MM"},
      {"12:60", "DayTime must be on the form HH:MM"},
      {"-1:00", "DayTime must be on the form HH:MM"},
      {"12", "DayTime must be on the form HH:MM"},
      {"12:30:00", "DayTime must be on the form HH:MM"},
      {"12 :30", "DayTime must be on the form HH:MM"},
      {" 12:30", "DayTime must be on the form HH:MM"},
      {"12: 30", "DayTime must be on the form HH:MM"},
      {":30", "DayTime must be on the form HH:MM"},
      {"0x1:00", "DayTime must be on the form HH:MM"},
      {"", "DayTime must be on the form HH:MM"},
      {1230, "DayTime must be a string"},
      {nullptr, "DayTime must be a string"},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalDayTime(c.in);
    // Success and failure are folded into one string, so a case that wrongly decodes shows its
    // time where the error text was expected.
    std::string text = got ? DayTimeText(*got) : got.error().Message();
    EXPECT_EQ(text, c.out) << c.in.dump();
  }
  EXPECT_EQ(MarshalDayTime({7, 5}).dump(), "\"07:05\"");
  // Callers can match the sentinel itself, not just its text.
  EXPECT_TRUE(UnmarshalDayTime("x").error().Is(ErrDayTimeForm));
}

TEST(Time, WritesRfc3339WithShortestFraction) {
  struct Case {
    timeutil::Time in;
    Json out;
  };
  // The offset case is the same instant as the one before: 12:30 UTC shown at +02:00 reads 14:30.
  const Case cases[] = {
      {timeutil::Time::Date(2024, 3, 1, 12, 30, 0, 500'000'000), "2024-03-01T12:30:00.5Z"},
      {timeutil::Time::Date(2024, 3, 1, 12, 30, 0), "2024-03-01T12:30:00Z"},
      {timeutil::Time::Date(2024, 3, 1, 12, 30, 0, 123'456'789), "2024-03-01T12:30:00.123456789Z"},
      {timeutil::Time::Date(2024, 3, 1, 12, 30, 0).In(std::chrono::hours(2)),
       "2024-03-01T14:30:00+02:00"},
      {timeutil::Time(), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalTime(c.in), c.out) << c.out.dump();
}

TEST(Map, AcceptsOnlyObjects) {
  struct Case {
    Json in;
    std::string error;  // empty: accepted
  };
  // The first entry becomes an object because each inner pair starts with a string; the empty
  // object is accepted too.
  const Case cases[] = {
      {Json{{"X-A", "1"}, {"n", 2}}, ""},
      {Json::object(), ""},
      {"text", "string is not a map"},
      {5, "int64 is not a map"},
      {1.5, "float64 is not a map"},
      {true, "bool is not a map"},
      {Json::array({1}), "[]interface {} is not a map"},
      {nullptr, "<nil> is not a map"},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalMap(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in.dump();
      EXPECT_EQ(*got, c.in);
    } else {
      // Fatal checks come first in both branches, as the result is then read as a value or as an
      // error.
      ASSERT_FALSE(got) << c.in.dump();
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace scalars
