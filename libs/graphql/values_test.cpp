#include "graphql/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace graphql {
namespace {

// Expected texts are String(x) as node prints them; the conformance corpus covers the
// numbers a JSON document can carry, this also the ones it cannot (-0, NaN, infinities).
TEST(Values, JsNumberPrintsAsJavaScript) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {0.5, "0.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-6, "0.000001"},
      {1.25e-5, "0.0000125"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {9223372036854775808.0, "9223372036854776000"},
      {-9223372036854775808.0, "-9223372036854776000"},
      {18446744073709551616.0, "18446744073709552000"},
      {9007199254740994.0, "9007199254740994"},
      {5e-324, "5e-324"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e+300"},
      {4.35, "4.35"},
      {1.0 / 3, "0.3333333333333333"},
      {std::nan(""), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsNumber(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace graphql
