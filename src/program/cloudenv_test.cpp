/*
 * Checks the choice of environment, the URLs built from it and the health probe's answer for an
 * unreachable host. The URL tests steer the code through process-wide environment variables, so
 * each clears what it set before it ends; otherwise later tests in the same process would see the
 * override instead of the built-in hosts.
 */
#include "program/cloudenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
// Captures v by copy because the returned function outlives this call's parameter.
program::StoredCloudEnvironment Stored(std::string v) {
  return [v] { return errors::Result<std::string>(v); };
}
}  // namespace

TEST(CloudEnv, ChoiceTable) {
  // Names match case-sensitively, so "PROD" is refused even though the setting names use upper
  // case.
  struct Case {
    std::string flag, stored;
    std::string want;  // "" = error
    std::string error;
  } cases[] = {
      {"stage", "prod", "stage", ""},
      {"", "", "prod", ""},
      {"", "dev", "dev", ""},
      {"PROD", "", "", "invalid cloud environment PROD specified"},
      {"", "qa", "", "invalid cloud environment qa specified"},
  };
  for (const auto& c : cases) {
    auto r = program::GetCloudEnvironment(Stored(c.stored), c.flag);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.flag << "/" << c.stored;
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.flag << "/" << c.stored;
      EXPECT_EQ(*r, c.want);
    }
  }
  // With an empty flag the reader's own error must come back unchanged, not as an invalid
  // environment.
  auto failing = [] { return errors::Result<std::string>(errors::Fail("db down")); };
  EXPECT_EQ(program::GetCloudEnvironment(failing, "").error().Message(), "db down");
  EXPECT_EQ(*program::GetCloudEnvironment(failing, "dev"), "dev");  // the flag wins, no read
}

TEST(CloudEnv, Urls) {
  ::unsetenv("TARN_SC_CLOUD_API_URL_STAGE");
  EXPECT_EQ(*program::GetDSDCloudBaseURL("stage"),
            "https://api.stage.tarncloud.com/deviceSoftwareDeploy");
  EXPECT_EQ(program::GetDSDCloudBaseURL("x").error().Message(), "invalid cloudEnvironment x");
  EXPECT_EQ(program::TaskServiceBaseURLTemplate(), "https://api.%s.tarncloud.com/tms");
  EXPECT_EQ(program::UserOperationsURLTemplate(),
            "https://userops.%s.tarncloud.com/registeruseroperations");
  EXPECT_EQ(program::HealthURL(), "https://api.prod.tarncloud.com/health");
  ::setenv("TARN_SC_CLOUD_API_URL_STAGE", "https://127.0.0.1:8443", 1);
  EXPECT_EQ(*program::GetDSDCloudBaseURL("stage"), "https://127.0.0.1:8443/deviceSoftwareDeploy");
  // The template has no environment of its own, so the STAGE override alone is enough to replace
  // its host.
  EXPECT_EQ(program::TaskServiceBaseURLTemplate(), "https://127.0.0.1:8443/tms");
  ::unsetenv("TARN_SC_CLOUD_API_URL_STAGE");
}

TEST(CloudEnv, MetricsHostPerEnvironment) {
  ::unsetenv("TARN_SC_METRICS_URL_DEV");
  ::setenv("TARN_SC_METRICS_URL_STAGE", "https://127.0.0.1:9443", 1);
  EXPECT_EQ(*program::MetricsBaseURL("dev"), "https://metrics.dev.tarncloud.com");
  EXPECT_EQ(*program::MetricsBaseURL("stage"), "https://127.0.0.1:9443");
  EXPECT_FALSE(program::MetricsBaseURL("qa"));
  ::unsetenv("TARN_SC_METRICS_URL_STAGE");
}

TEST(CloudEnv, HealthProbeUnreachable) {
  ::setenv("TARN_SC_CLOUD_API_URL_PROD", "http://127.0.0.1:1", 1);
  // Nothing is expected to listen on port 1, so the exchange fails; the timeout bounds the test if
  // the connection hangs instead.
  http::client::Client c(http::client::Options{.timeout = std::chrono::seconds(5)});
  EXPECT_EQ(program::ConsolidatedEndpointReachable(
                [&c](const http::client::Request& r) { return c.Do(r); }),
            0);
  ::unsetenv("TARN_SC_CLOUD_API_URL_PROD");
}
