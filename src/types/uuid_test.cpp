/*
 * Checks the UUID parser from both sides: accepted spellings must yield the same value, and
 * refused texts must fail with the exact message.
 */
#include "types/uuid.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

namespace {

TEST(UUID, Forms) {
  // to_string writes lower case with hyphens, so one expected text serves every form.
  const char* want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* s :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto u = types::ParseUUID(s);
    ASSERT_TRUE(u) << s;
    EXPECT_EQ(boost::uuids::to_string(*u), want) << s;
  }
  for (const char* s :
       {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
        "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "6ba7b810-9dad-11d1-80b4-00c04fd430cg"}) {
    EXPECT_FALSE(types::ParseUUID(s)) << s;
  }
}

TEST(UUID, WhatIsWrongWithARefusedText) {
  // The bracketed text has 38 characters and the "urx" one 45, so both pass the length switch and
  // fail at the later check.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"not-a-uuid", "invalid UUID length: 10"},
      {"urx:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", R"(invalid urn prefix: "urx:uuid:")"},
      {"[6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto u = types::ParseUUID(c.text);
    // Stops the test here if parsing succeeded, since there would be no error to read below.
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Message(), c.error) << c.text;
  }
}

}  // namespace
