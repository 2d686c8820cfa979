/*
 * Checks the strings a WorkUnit derives from its fields and that each getter returns its own
 * field. Both tests build the record with designated initialisers, so a field left out keeps its
 * default.
 */
#include "metrics/workunit/workunit.h"

#include <gtest/gtest.h>

namespace metrics::workunit {
namespace {

TEST(WorkUnit, SchemeAndTrackForDULO) {
  struct Case {
    std::string track, platform;
    bool https;
    std::string want_track, want_scheme;
  };
  // "Nightly" covers lower-casing, and the empty platform shows that the label depends on the
  // platform while the scheme does not.
  const Case cases[] = {
      {"stable", kServicePlatform, true, "sp-stable", "https"},
      {"stage", kServicePlatform, false, "sp-stage", "http"},
      {"exp-tarnathome", kServicePlatform, false, "sp-exp-tarnathome", "http"},
      {"Nightly", kServicePlatform, true, "sp-nightly", "https"},
      {"stable", "", true, "", "https"},
  };
  for (const auto& tc : cases) {
    // The platform is passed in every case, since leaving it out would select the service platform
    // by default. Designated initialisers must follow the declaration order in Fields.
    WorkUnit w(
        {.isHttps = tc.https, .track = deploymenttrack::Track(tc.track), .platform = tc.platform});
    EXPECT_EQ(w.FormatTrackForDULO(), tc.want_track) << tc.track << "/" << tc.platform;
    EXPECT_EQ(w.GetRequestScheme(), tc.want_scheme);
  }
}

TEST(WorkUnit, AccessorsGiveTheirFields) {
  WorkUnit w({.address = "10.0.0.5",
              .correlationID = "site-1-ACCC1",
              .agentID = "site-1",
              .serialNumber = "ACCC1",
              .siteID = "site-1",
              .organizationId = "org-1",
              .endpoint = "brand.example",
              .clientIDs = {"a", "b"},
              .track = deploymenttrack::Track("beta"),
              .firmwareVersion = "11.2.3"});
  // Reading through a copy also checks that copying carries the fields over.
  WorkUnit copy = w;
  EXPECT_EQ(copy.GetAddress(), "10.0.0.5");
  EXPECT_EQ(copy.GetCorrelationID(), "site-1-ACCC1");
  EXPECT_EQ(copy.GetAgentID(), "site-1");
  EXPECT_EQ(copy.GetSerialNumber(), "ACCC1");
  EXPECT_EQ(copy.GetSiteID(), "site-1");
  EXPECT_EQ(copy.GetOrganizationId(), "org-1");
  EXPECT_EQ(copy.GetEndpoint(), "brand.example");
  EXPECT_EQ(copy.GetClientIds(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(copy.GetDeploymentTrack().String(), "beta");
  EXPECT_EQ(copy.GetFirmwareVersion(), "11.2.3");
  // isHttps was not set above, so this checks its default.
  EXPECT_FALSE(copy.IsHttps());
}

}  // namespace
}  // namespace metrics::workunit
