/*
 * Chooses the deployment mode and feature list from a single flag, logs the result and returns it
 * as a value that offers only reads.
 */
#include "appfeatures/appfeatures.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log/log.h"

namespace appfeatures {

// Compares whole names exactly, including case, by a linear search through the short list.
bool AppFeatures::HasAppFeature(const AppFeature& f) const {
  return std::find(features_.begin(), features_.end(), f) != features_.end();
}

AppFeatures New(bool isDulo) {
  AppFeatures a;
  if (isDulo) {
    // A device-application build decides its mode elsewhere; this system never runs as one.
    a.deployment_mode_ = kModeDeviceHost;
    a.features_ = {AppFeatureTVP};
  } else {
    // The features set here are the ones HasAppFeature will find; AppFeatureTVP belongs to the
    // other branch alone.
    a.deployment_mode_ = kModeRevozoro;
    a.features_ = {AppFeaturePublicGraphQLAPI, AppFeatureSCDiscoverable, AppFeatureSystemLog,
                   AppFeatureDeviceProxy};
    logging::Infof("Running in deploy mode revozoro, as decided by not being an DULO");
  }
  logging::Infof("App name: {}", a.app_name_);
  logging::Infof("Deployment mode: {}", a.deployment_mode_);
  logging::Infof("The following features are enabled: {}", fmt::join(a.features_, ", "));
  return a;
}

}  // namespace appfeatures
