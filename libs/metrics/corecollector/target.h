// How a core-dump listener talks to its device: the long poll for a dump, the identity
// properties (from the parameter list, else the basic device information), the feature flags
// that differ from their defaults, and the two firmware rules that decide what a device's
// metadata can hold.
//
// Thread-safety: TargetAdapter keeps no state; the functions are plain.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "metrics/workunit/workunit.h"

namespace metrics::listener {

// One digest-authenticated exchange with a device; any status is a result.
class RequestPerformer {
 public:
  virtual ~RequestPerformer() = default;
  virtual errors::Result<http::client::Response> Perform(
      std::stop_token stop, const std::string& method, const workunit::WorkUnit& unit,
      const std::string& content_type, const std::string& url, std::optional<std::string> body,
      std::chrono::milliseconds timeout) = 0;
  // A GET whose answer's body goes to the sink as it arrives.
  virtual errors::Result<http::client::Response> PerformStream(std::stop_token stop,
                                                               const workunit::WorkUnit& unit,
                                                               const std::string& url,
                                                               const http::client::Sink& sink) = 0;
};

}  // namespace metrics::listener

namespace metrics::deviceproperties {

inline const errors::Sentinel TargetNotFound{"target not found"};

struct Metadata {
  int ResponseCode = 0;
  std::string Body;                // the body of a 404
  std::optional<errors::Error> E;  // met while reading a 200 answer
};

struct PropertyList {
  std::string Arch, Product, ReleaseString, SerialNumber, HardwareID, EmbSDKVersion;
  Metadata Meta;
};

inline constexpr char kParamPath[] =
    "tarn-cgi/param.cgi?action=list&group=root.Properties.EmbeddedDevelopment.Version,"
    "root.Properties.System.Architecture,root.Properties.Firmware.Version,"
    "root.Properties.System.SerialNumber,root.Brand.ProdNbr,root.Properties.System.HardwareID";
inline constexpr char kBasicDeviceInfoPath[] = "tarn-cgi/basicdeviceinfo.cgi";
inline constexpr char kApplicationListPath[] = "tarn-cgi/applications/list.cgi";
inline constexpr char kFeatureFlagPath[] = "tarn-cgi/featureflag.cgi";

// The parameter list, then the basic device information, until one answers 200 cleanly or
// names the device unknown (TargetNotFound). `out` gets the last reader's result.
errors::Status GetPropertyList(std::stop_token stop, listener::RequestPerformer& p,
                               const workunit::WorkUnit& unit, PropertyList& out,
                               std::chrono::milliseconds timeout);

// The six "key=value" lines of the parameter list into `out`.
errors::Status ReaderToPropertyList(std::string_view body, PropertyList& out);

// False only for a 404 whose body says the device's agent is unknown or not connected.
bool DeviceFound(const Metadata& m);

}  // namespace metrics::deviceproperties

namespace metrics::corefile {

// The names of the flags whose value differs from their default, space separated.
errors::Result<std::string> FeatureFlagCGIItems(std::stop_token stop, listener::RequestPerformer& p,
                                                const workunit::WorkUnit& unit,
                                                std::chrono::milliseconds timeout);
errors::Result<std::string> GetFeatureDiff(std::string_view body);

// Firmware 10.10 and later has the feature-flag call.
errors::Result<bool> CheckFirmwareHasFeatureFlag(const std::string& firmware);
// Firmware 11.1.9 and later names its core files.
errors::Result<bool> FirmwareHasCorefileID(const std::string& firmware);
// The file name of a "Content-Disposition" text.
errors::Result<std::string> ParseOutCorefileID(const std::string& content_disposition);

}  // namespace metrics::corefile

namespace metrics::corelistener {

// What a listener needs of its device.
class TargetListener {
 public:
  virtual ~TargetListener() = default;
  // The long poll; a 200 answer's body (the dump) goes to the sink as it arrives.
  virtual errors::Result<http::client::Response> Listen(std::stop_token stop,
                                                        const workunit::WorkUnit& unit,
                                                        const http::client::Sink& sink) = 0;
  virtual errors::Result<std::map<std::string, std::string>> GetTargetMetaData(
      std::stop_token stop, const workunit::WorkUnit& unit) = 0;
  virtual errors::Result<std::string> GetTargetFeatureDiff(std::stop_token stop,
                                                           const workunit::WorkUnit& unit) = 0;
};

}  // namespace metrics::corelistener

namespace metrics::listener {

// The time each metadata call of the adapter may take.
inline constexpr std::chrono::seconds kMetadataCallTimeout{15};

class TargetAdapter : public corelistener::TargetListener {
 public:
  explicit TargetAdapter(RequestPerformer& p) : p_(p) {}

  errors::Result<http::client::Response> Listen(std::stop_token stop,
                                                const workunit::WorkUnit& unit,
                                                const http::client::Sink& sink) override;
  // The device's identity properties and the unit's site ID.
  errors::Result<std::map<std::string, std::string>> GetTargetMetaData(
      std::stop_token stop, const workunit::WorkUnit& unit) override;
  errors::Result<std::string> GetTargetFeatureDiff(std::stop_token stop,
                                                   const workunit::WorkUnit& unit) override;

 private:
  RequestPerformer& p_;
};

}  // namespace metrics::listener
