// Skips for what a test needs from the machine (a tool, a package, a network namespace, a
// descriptor limit). A test that cannot run here skips, so that a developer's partial machine
// still runs the rest; CI sets TARN_SC_TESTS_REQUIRE_ALL=1, and there the same test fails
// instead, so that a missing install step cannot pass as a green run.
//
//   if (!ns) SC_SKIP_MISSING() << "no private network namespace: " << ns.error().Message();
//
// Like GTEST_SKIP() it returns from the calling function (a void one: a test body, SetUp).
// Skips that follow from the build (a sanitizer) rather than the machine stay GTEST_SKIP().
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace needs {

inline constexpr const char* kRequireAllVariable = "TARN_SC_TESTS_REQUIRE_ALL";

// True when the environment asks for every test to run: set, non-empty and not "0".
inline bool RequireAll() {
  const char* v = std::getenv(kRequireAllVariable);
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

inline ::testing::TestPartResult::Type MissingResult() {
  return RequireAll() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* MissingNote() {
  return RequireAll() ? "TARN_SC_TESTS_REQUIRE_ALL is set: this test may not skip" : "";
}

}  // namespace needs

#define SC_SKIP_MISSING()                                                                \
  return ::testing::internal::AssertHelper(::needs::MissingResult(), __FILE__, __LINE__, \
                                           ::needs::MissingNote()) = ::testing::Message()
