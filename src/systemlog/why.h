// The reason codes of system-log entries and the names under which the management API shows
// them and their levels. Pure values, safe from any thread.
#pragma once

#include <string_view>

#include "types/logentry.h"

namespace systemlog {

using types::LogEntryWhy;

inline constexpr LogEntryWhy kDeviceDiscovered{0};
inline constexpr LogEntryWhy kDeviceOnline{1};
inline constexpr LogEntryWhy kDeviceOffline{2};
inline constexpr LogEntryWhy kDeviceAddedToSite{3};
inline constexpr LogEntryWhy kDeviceRemovedFromSite{4};
inline constexpr LogEntryWhy kSiteProvisioned{5};
inline constexpr LogEntryWhy kDeviceChangedIP{6};
inline constexpr LogEntryWhy kSiteUnprovisioned{7};  // never written
inline constexpr LogEntryWhy kPolicyCreated{8};
inline constexpr LogEntryWhy kPolicyDeleted{9};
inline constexpr LogEntryWhy kPolicyChanged{10};
inline constexpr LogEntryWhy kPolicyAppliedToSite{11};
inline constexpr LogEntryWhy kPolicyRemovedFromSite{12};
inline constexpr LogEntryWhy kPolicyRemovedFromDevices{13};
inline constexpr LogEntryWhy kPolicyAddedToDevices{14};
inline constexpr LogEntryWhy kUserConnectedSiteToCloud{15};
inline constexpr LogEntryWhy kUserDisconnectedSiteFromCloud{16};
inline constexpr LogEntryWhy kSiteConfigurationEdited{17};
inline constexpr LogEntryWhy kUserDetachedFromSC{18};
inline constexpr LogEntryWhy kUserAttachedToSC{19};
inline constexpr LogEntryWhy kSiteControllerUpdateSucceeded{20};
inline constexpr LogEntryWhy kSiteControllerUpdateFailed{21};
inline constexpr LogEntryWhy kFirmwareDeployStateChanged{22};
inline constexpr LogEntryWhy kApplicationDeploymentCompleted{23};
inline constexpr LogEntryWhy kApplicationDeploymentFailed{24};
inline constexpr LogEntryWhy kSiteMaxCountDiscoveredDevices{25};
inline constexpr LogEntryWhy kSiteProxyChanged{26};
inline constexpr LogEntryWhy kSiteUpdateTrackChanged{27};  // never written
inline constexpr LogEntryWhy kSiteScanRangesChanged{28};
inline constexpr LogEntryWhy kSiteRemoteAccessDisabled{29};
inline constexpr LogEntryWhy kSiteRemoteAccessEnabled{30};
inline constexpr LogEntryWhy kDeviceRemovedFromSiteLostCredentials{31};  // never written

// "DEVICE_DISCOVERED" ... "DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS"; empty for other codes.
std::string_view WhyName(LogEntryWhy why);
// "ERROR", "WARNING", "INFO"; empty for other levels.
std::string_view LevelName(types::LogLevel level);

}  // namespace systemlog
