/*
 * Runs a table of texts through both parse functions and checks whether each is parsed or
 * discarded. The cases sit on either side of the depth bound, go past the value bound, and put
 * brackets and commas inside a string, where they must not count.
 */
#include "remoteaccess/signalingservice/boundedjson.h"

#include <gtest/gtest.h>

#include <string>

namespace signalingservice {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJSON, DeepOrCrowdedTextIsRefusedUnparsedAndStringsCountAsOne) {
  struct Case {
    std::string text;
    bool parsed;
  };
  // The bracket counts 1 and the commas 65536, which makes 65537, one more than allowed.
  std::string crowded = "[0";
  for (std::size_t i = 0; i < kMaxJSONValues; ++i) crowded += ",0";
  crowded += "]";
  for (const auto& c : std::vector<Case>{
           {Nested(kMaxJSONDepth), true},
           {Nested(kMaxJSONDepth + 1), false},
           {std::string(4 * 1024 * 1024, '['), false},
           {std::string(4 * 1024 * 1024, '{'), false},
           {crowded, false},
           // Brackets, commas and escaped quotes inside strings are text.
           {R"({"type":"x","data":")" + std::string(100000, '[') + std::string(100000, ',') +
                R"(\"q\\"})",
            true},
           {R"({"a":{"b":[1,2,{"c":null}]}})", true},
           {"not json", false},
       }) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(!ParseJSON(c.text).is_discarded(), c.parsed);
    EXPECT_EQ(!ParseOrderedJSON(c.text).is_discarded(), c.parsed);
  }
}

}  // namespace
}  // namespace signalingservice
