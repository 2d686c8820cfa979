// One device as the collectors address and label it: a value record built once from the
// device list and copied wherever it goes; nobody changes one after it is built.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace metrics::deploymenttrack {

// The metrics track ("stable", "stage", "exp-tarnathome", ...).
class Track {
 public:
  Track() = default;
  explicit Track(std::string s) : s_(std::move(s)) {}
  const std::string& String() const { return s_; }
  bool operator==(const Track&) const = default;

 private:
  std::string s_;
};

}  // namespace metrics::deploymenttrack

namespace metrics::workunit {

inline constexpr char kServicePlatform[] = "serviceplatform";

struct Fields {
  std::string address;  // IPv4 dotted quad or bracketed IPv6 literal, ":port" when given
  std::string correlationID;
  std::string agentID;
  std::string serialNumber;
  std::string siteID;
  bool isHttps = false;
  std::string organizationId;
  std::string endpoint;
  std::vector<std::string> clientIDs;
  deploymenttrack::Track track;
  std::string platform = kServicePlatform;
  std::string firmwareVersion;
};

class WorkUnit {
 public:
  WorkUnit() = default;
  explicit WorkUnit(Fields f) : f_(std::move(f)) {}

  const std::string& GetAddress() const { return f_.address; }
  const std::string& GetCorrelationID() const { return f_.correlationID; }
  const std::string& GetAgentID() const { return f_.agentID; }
  const std::string& GetSerialNumber() const { return f_.serialNumber; }
  const std::string& GetSiteID() const { return f_.siteID; }
  bool IsHttps() const { return f_.isHttps; }
  const std::string& GetOrganizationId() const { return f_.organizationId; }
  const std::string& GetEndpoint() const { return f_.endpoint; }
  const std::vector<std::string>& GetClientIds() const { return f_.clientIDs; }
  const deploymenttrack::Track& GetDeploymentTrack() const { return f_.track; }
  const std::string& GetFirmwareVersion() const { return f_.firmwareVersion; }

  // "https" or "http".
  std::string GetRequestScheme() const { return f_.isHttps ? "https" : "http"; }
  // "sp-<track in lower case>" on the service platform, else "".
  std::string FormatTrackForDULO() const;

 private:
  Fields f_;
};

}  // namespace metrics::workunit
