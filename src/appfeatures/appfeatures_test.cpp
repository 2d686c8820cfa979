/*
 * Checks the non-DULO set: its mode, its four features, and that lookups are case-sensitive.
 */
#include "appfeatures/appfeatures.h"

#include <gtest/gtest.h>

TEST(AppFeatures, RevozoroSet) {
  auto a = appfeatures::New(false);
  EXPECT_EQ(a.DeploymentMode(), "revozoro");
  EXPECT_EQ(a.AppName(), "");
  EXPECT_TRUE(a.HasAppFeature(appfeatures::AppFeatureSystemLog));
  EXPECT_FALSE(a.HasAppFeature(appfeatures::AppFeatureTVP));
  EXPECT_FALSE(a.HasAppFeature("appfeaturesystemlog"));
  EXPECT_EQ(a.Features().size(), 4u);
}
