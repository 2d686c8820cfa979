// Whether the test is built with a sanitizer (GCC's __SANITIZE_* macros, clang's
// __has_feature). Such a build runs several times slower and counts its shadow memory in the
// resident set: a test whose bound depends on speed or memory takes its figure from here.
//
//   constexpr auto kWait = testing_support::kUnderSanitizer ? 5min : 60s;
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESTING_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESTING_UNDER_SANITIZER 1
#endif
#endif

namespace testing_support {

inline constexpr bool kUnderSanitizer =
#ifdef TESTING_UNDER_SANITIZER
    true;
#else
    false;
#endif

}  // namespace testing_support
