// The device model catalogue (firmware versions per hardware ID, life-cycle data per sales
// unit), the read-only view DeviceWithModel, and the firmware recommendation rules that turn
// a device, its model and a rule into selectable, recommended and desired versions.
//
// In the rules "current" is the device's FirmwareVersion (empty when absent); versions
// compare with utils::CompareVersion; Final lists the released versions oldest first.
// The rules never change the device. Plain values.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "eventsource/describe.h"
#include "types/device.h"
#include "types/firmware.h"
#include "types/texttype.h"

namespace types {

// "no matching desired firmware": the deployer then clears the desired firmware quietly.
inline const errors::Sentinel ErrNoMatchingDesiredFirmware{"no matching desired firmware"};

// The domain firmware binaries must be downloaded from (VerifyIsTarnHost).
inline constexpr const char* kTarnDownloadDomain = "tarn.com";

struct HardwareID : std::string {
  TYPES_TEXT_TYPE_BODY(HardwareID)
  // The text before the first "." (the whole text without one).
  std::string MajorHardwareID() const;
  const std::string& String() const { return *this; }
};

struct ModelName : std::string {
  TYPES_TEXT_TYPE_BODY(ModelName)
  const std::string& String() const { return *this; }
};

TYPES_TEXT_TYPE(ModelReplacementStatus);

struct FirmwareInfo {
  std::int64_t FirmwareID = 0;
  std::string Version;
  std::string Track;       // release track of the version, e.g. an LTS track
  std::string BuildStage;  // "final" or "daily"
  std::string Hash;
  std::string URLToBin;
  std::string APIKeyToBin;
  bool IsLatest = false;
  std::string ReleaseNotesPath;

  // Category left to the caller.
  SelectableFirmware ToSelectableFirmware() const;
};
BOOST_DESCRIBE_STRUCT(FirmwareInfo, (),
                      (FirmwareID, Version, Track, BuildStage, Hash, URLToBin, APIKeyToBin,
                       IsLatest, ReleaseNotesPath))

struct DeviceModelFirmware {
  std::vector<FirmwareInfo> Final;            // released versions, oldest first
  std::map<std::string, FirmwareInfo> Daily;  // pre-release track -> current build
};
BOOST_DESCRIBE_STRUCT(DeviceModelFirmware, (), (Final, Daily))

struct DeviceModel {
  types::HardwareID HardwareID;
  std::uint64_t Version = 0;
  std::optional<DeviceModelFirmware> Firmware;
};
BOOST_DESCRIBE_STRUCT(DeviceModel, (), (HardwareID, Version, Firmware))
EVENTSOURCE_FIELDS(DeviceModel, (HardwareID, "key"), (Version, "version"))

struct ModelReplacementItem {
  std::string ModelName;
  std::int64_t ProductID = 0;
};
BOOST_DESCRIBE_STRUCT(ModelReplacementItem, (), (ModelName, ProductID))

struct ModelReplacement {
  ModelReplacementStatus Status;
  std::vector<ModelReplacementItem> Replacements;

  bool Equal(const ModelReplacement& o) const;
  // "" without replacements, else "{ModelReplacement: [{ModelName:.. ProductID:..}] status ..}".
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(ModelReplacement, (), (Status, Replacements))

struct DeviceModelBySalesUnit {
  std::string SalesUnitID;  // decimal text of a device's SalesUnitID
  std::uint64_t Version = 0;
  std::optional<types::ModelName> ModelName;
  std::optional<std::int64_t> ProductVariantID;
  std::optional<std::string> EndOfLife;
  std::optional<std::string> EndOfSupport;
  std::optional<types::ModelReplacement> ModelReplacement;

  // Absent fields as "<nil>".
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(DeviceModelBySalesUnit, (),
                      (SalesUnitID, Version, ModelName, ProductVariantID, EndOfLife, EndOfSupport,
                       ModelReplacement))
EVENTSOURCE_FIELDS(DeviceModelBySalesUnit, (SalesUnitID, "key"), (Version, "version"))

using ModelInfoBySalesUnitMap = std::map<std::string, DeviceModelBySalesUnit>;

// The cloud's answer to which sales units devices belong to.
struct SalesUnitInfo {
  std::map<std::string, std::int64_t> SalesUnitIDs;  // serial number -> sales unit
};
BOOST_DESCRIBE_STRUCT(SalesUnitInfo, (), (SalesUnitIDs))
EVENTSOURCE_FIELDS(SalesUnitInfo, (SalesUnitIDs, "", "salesUnitIds"))

// A device with its catalogue entries, assembled on every read and never stored.
struct DeviceWithModel : Device {
  std::optional<DeviceModel> Model;                            // by HardwareID
  std::optional<DeviceModelBySalesUnit> ModelInfoBySalesUnit;  // by SalesUnitID

  // Model's released versions with their categories under the rule, filtered: never below
  // 10.11.0 for a device on 10.11.0 or newer, none older than current with skip_older, not
  // current itself with skip_current. Empty without model, firmware list or current version.
  std::vector<SelectableFirmware> SelectableFirmwareForDevice(
      bool skip_current, bool skip_older, const RecommendedFirmwareRule& rule) const;
  // The first RECOMMENDED entry of the unfiltered list; absent when there is none.
  std::optional<SelectableFirmware> RecommendedFirmware(const RecommendedFirmwareRule& rule) const;
  // Current is listed as NOT_SUPPORTED under the LTS rule.
  bool HasUnsupportedFirmware() const;
  // The version the device should run under a firmware policy of the given type and the
  // site's rule; ErrNoMatchingDesiredFirmware when none fits (or it would be a downgrade).
  errors::Result<FirmwareInfo> DesiredFirmwareForDevice(const FirmwarePolicyType& policy_type,
                                                        const RecommendedFirmwareRule& rule) const;
};

// The URL's host (as written, with a port) is the download domain or a subdomain of it.
errors::Status VerifyIsTarnHost(std::string_view url,
                                std::string_view domain = kTarnDownloadDomain);

}  // namespace types

TYPES_FORMAT_AS_STRING(types::ModelReplacement);
TYPES_FORMAT_AS_STRING(types::DeviceModelBySalesUnit);
