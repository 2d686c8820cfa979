/*
 * Runs LimitsFromEnvironment against the real process environment: defaults first, then overrides
 * of a few fields, then values that must be refused. Variables are set through a scoped guard, so
 * that one case does not leak into the next.
 */
#include "http/limits.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace http {
namespace {

// The destructor unsets the variable and does not restore an earlier value. Only the pointer to
// the name is kept, so the name must outlive the guard, as the string literals used here do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(LimitsFromEnvironment, DefaultsAndOverrides) {
  auto d = LimitsFromEnvironment();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->max_body_bytes, 1u << 20);
  EXPECT_EQ(d->max_header_bytes, 16u << 10);
  EXPECT_EQ(d->header_timeout, std::chrono::seconds(10));

  ScopedEnv a("TARN_SC_HTTP_HEADER_TIMEOUT", "1m30s");
  ScopedEnv b("TARN_SC_HTTP_MAX_BODY_BYTES", "2048");
  ScopedEnv c("TARN_SC_HTTP_WEBSOCKET_INBOX_MESSAGES", "3");
  auto l = LimitsFromEnvironment();
  ASSERT_TRUE(l) << l.error().Message();
  // One minute and thirty seconds: 60 + 30 = 90.
  EXPECT_EQ(l->header_timeout, std::chrono::seconds(90));
  EXPECT_EQ(l->max_body_bytes, 2048u);
  EXPECT_EQ(l->websocket_inbox_messages, 3u);
  // No variable was set for this field, so its default stays.
  EXPECT_EQ(l->idle_timeout, std::chrono::seconds(60));
}

TEST(LimitsFromEnvironment, RefusesValuesThatDoNotParseOrSwitchALimitOff) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"TARN_SC_HTTP_MAX_CONNECTIONS", "many"}, {"TARN_SC_HTTP_MAX_CONNECTIONS", "0"},
      {"TARN_SC_HTTP_MAX_CONNECTIONS", "-1"},   {"TARN_SC_HTTP_MAX_CONNECTIONS", "12k"},
      {"TARN_SC_HTTP_IDLE_TIMEOUT", "10"},  // no unit
      {"TARN_SC_HTTP_IDLE_TIMEOUT", "0s"},      {"TARN_SC_HTTP_IDLE_TIMEOUT", "-5s"},
  };
  for (const auto& c : cases) {
    // Destroyed at the end of each pass, so every case sees only its own variable.
    ScopedEnv e(c.name, c.value);
    auto l = LimitsFromEnvironment();
    ASSERT_FALSE(l) << c.name << "=" << c.value;
    EXPECT_NE(l.error().Message().find(c.name), std::string::npos) << l.error().Message();
  }
}

}  // namespace
}  // namespace http
