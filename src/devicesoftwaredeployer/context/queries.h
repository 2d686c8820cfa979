// Reads the components share: site devices with their models, the policies a device is in,
// the stored recommended-firmware rule. Read transactions only, or the caller's transaction.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devicesoftwaredeployer/context/context.h"
#include "devicesoftwaredeployer/deviceinfoprovider/deviceinfoprovider.h"
#include "types/devicemodel.h"
#include "types/policy.h"

namespace devicesoftwaredeployer {

// One device in one firmware policy.
struct DeviceWithModelAndFirmwarePolicy {
  types::DeviceWithModel device;
  types::Policy policy;
};

types::RecommendedFirmwareRule GetRecommendedFirmwareRule(const Context& ctx);

std::vector<types::Device> allSiteDevices(const Context& ctx);
std::vector<types::DeviceWithModel> allSiteDevicesWithModels(const Context& ctx);
// Absent when the device is not stored (it may have gone since the event that named it).
std::optional<types::DeviceWithModel> getDeviceWithModel(const Context& ctx, const std::string& id);
std::optional<types::DeviceWithModel> getDeviceWithModelTx(eventsource::Transaction& tx,
                                                           const std::string& id);
std::vector<types::DeviceWithModel> getDeviceWithModelsByHardwareID(const Context& ctx,
                                                                    const std::string& hwid);
std::vector<types::DeviceWithModel> devicesWithModels(const Context& ctx,
                                                      const std::vector<std::string>& ids);
std::vector<types::DeviceWithModel> devicesWithModelsTx(eventsource::Transaction& tx,
                                                        const std::vector<std::string>& ids);
errors::Result<std::vector<DeviceWithModelAndFirmwarePolicy>> getDeviceWithModelFirmwarePoliciesTx(
    eventsource::Transaction& tx, const std::vector<types::DeviceWithModel>& devices);
// The stored model of hwid once it has firmware lists; absent after longest_wait or the stop.
std::optional<types::DeviceModel> ensureDeviceModelFirmwareIsSet(
    const Context& ctx, const std::string& hwid, std::chrono::nanoseconds longest_wait);

// The devices with a hardware ID and a firmware version, each with its policies' settings.
std::vector<deviceinfoprovider::DeviceWithPolicies> DevicesWithPolicies(
    const Context& ctx, const std::vector<types::DeviceWithModel>& devices);
std::pair<std::vector<types::Policy>, std::vector<types::Policy>> allFirmwareAndApplicationPolicies(
    const Context& ctx);
std::pair<bool, types::Policy> qivrRecommendedPolicyTx(eventsource::Transaction& tx);
std::optional<types::Policy> getDeviceFirmwareDeployPolicy(const Context& ctx,
                                                           const std::string& id);
std::vector<types::Policy> getDeviceApplicationDeployPolicies(eventsource::Transaction& tx,
                                                              const std::string& id);
std::vector<types::Device> policyDevicesTx(eventsource::Transaction& tx,
                                           const std::vector<types::DevicePolicyConnection>& conns);
// The policy engine's extra trigger: the device has just got both a firmware version and a
// hardware ID.
bool firmwareVersionAndHardwareIDSet(const types::Device& before, const types::Device& after);

}  // namespace devicesoftwaredeployer
