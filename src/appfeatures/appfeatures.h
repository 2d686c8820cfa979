// The deployment mode and the application features of this process, fixed at start-up.
// Read-only after New; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace appfeatures {

using AppFeature = std::string;

inline const AppFeature AppFeaturePublicGraphQLAPI = "AppFeaturePublicGraphQLAPI";
inline const AppFeature AppFeatureSCDiscoverable = "AppFeatureSCDiscoverable";
inline const AppFeature AppFeatureSystemLog = "AppFeatureSystemLog";
inline const AppFeature AppFeatureDeviceProxy = "AppFeatureDeviceProxy";
inline const AppFeature AppFeatureTVP = "AppFeatureTVP";

inline constexpr const char* kModeRevozoro = "revozoro";
inline constexpr const char* kModeDeviceHost = "devicehost";

class AppFeatures {
 public:
  const std::string& DeploymentMode() const { return deployment_mode_; }
  const std::string& AppName() const { return app_name_; }
  bool HasAppFeature(const AppFeature& f) const;
  const std::vector<AppFeature>& Features() const { return features_; }

 private:
  friend AppFeatures New(bool isDulo);
  std::string app_name_;
  std::string deployment_mode_;
  std::vector<AppFeature> features_;
};

// Decides the mode and logs it; this system runs on a host computer (isDulo false).
AppFeatures New(bool isDulo);

}  // namespace appfeatures
