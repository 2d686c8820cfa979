/*
 * Turns a set of devices into one base64-encoded CSV text. Both Generate functions fetch the
 * devices through the handler, keep them in a local owner and hand DeviceInventoryCSV a list of
 * pointers in the order wanted. That function first inverts the policies into a map from device ID
 * to finished cell text, then walks a single column table for the header and again for each row. A
 * row therefore costs one map lookup instead of a scan of the policies.
 */
#include "systemreport/inventory.h"

#include <unordered_map>
#include <unordered_set>

#include "base/base64/base64.h"
#include "devices/handler.h"
#include "policy/handler.h"
#include "systemreport/csv.h"

namespace systemreport {

namespace {

using PolicyTags = std::unordered_map<std::string, std::string>;

// Device ID to its "[name]" cells, from one pass over the policies.
PolicyTags VisiblePolicyTags(const std::vector<types::Policy>& policies) {
  PolicyTags tags;
  for (const auto& p : policies) {
    // An unset Hidden counts as visible. A policy without a connection list adds nothing.
    if (p.Hidden.value_or(false) || !p.DeviceConnections) continue;
    const std::string tag = "[" + p.Name.value_or("") + "]";
    std::unordered_set<std::string_view>
        seen;  // one tag per policy, however often it names the device
    for (const auto& c : *p.DeviceConnections) {
      // Tags are appended in policy order: a device in policies A and B ends up with "[A][B]", and
      // with "[A]" once if A names it twice.
      if (seen.insert(c.DeviceID).second) tags[c.DeviceID] += tag;
    }
  }
  return tags;
}

// The lambdas in the table capture nothing, which is what lets them convert to this plain function
// pointer.
struct Column {
  const char* prop;
  const char* header;
  std::string (*value)(const types::DeviceWithModel&, const PolicyTags&);
};

// The order here is the column order. Header and rows both loop over this array, so a new entry
// extends both and they cannot drift apart.
const Column kColumns[] = {
    {"modelName", "Model Name",
     [](const auto& d, const auto&) { return d.ModelName.value_or(""); }},
    {"status", "Device status", [](const auto& d, const auto&) { return DeviceStatusCell(d); }},
    {"address", "IP Address", [](const auto& d, const auto&) { return d.IP.value_or(""); }},
    {"serial", "Serial Number", [](const auto& d, const auto&) { return d.DeviceID; }},
    {"firmwareVersion", "Firmware",
     [](const auto& d, const auto&) { return d.FirmwareVersion.value_or(""); }},
    {"devicePropertyPolicyTags", "Policies",
     [](const auto& d, const PolicyTags& t) {
       // The map is const, so the lookup uses find; a device without a visible policy gets an
       // empty cell.
       auto it = t.find(d.DeviceID);
       return it == t.end() ? std::string() : it->second;
     }},
    {"name", "Name", [](const auto& d, const auto&) { return d.Name.value_or(""); }},
    {"warrantyDate", "Warranty expiration",
     [](const auto& d, const auto&) {
       return d.Warranty ? d.Warranty->WarrantyDate : std::string();
     }},
    {"endOfLife", "Discontinued date",
     [](const auto& d, const auto&) {
       return d.ModelInfoBySalesUnit ? d.ModelInfoBySalesUnit->EndOfLife.value_or("")
                                     : std::string();
     }},
    {"endOfSupport", "End of support",
     [](const auto& d, const auto&) {
       return d.ModelInfoBySalesUnit ? d.ModelInfoBySalesUnit->EndOfSupport.value_or("")
                                     : std::string();
     }},
};

}  // namespace

std::string DeviceStatusCell(const types::Device& d) {
  if (!d.NetworkStatus) return "";
  switch (*d.NetworkStatus) {
    case types::NetworkStatus::kReachable:
      // The missing root password is tested first: a reachable device with that flag set reads
      // "login required" even when its CredentialsStatus is true. An unset CredentialsStatus
      // counts as false.
      if (d.IsRootPasswordNotSet.value_or(false)) return "login required";
      return d.CredentialsStatus.value_or(false) ? "connected" : "login required";
    case types::NetworkStatus::kDisconnected:
      return "not connected";
  }
  // Network states the switch does not list end here with an empty cell.
  return "";
}

// The pointers are dereferenced unchecked and must not be null. With no devices the result is the
// header line alone.
std::string DeviceInventoryCSV(const std::vector<types::Policy>& policies,
                               const std::vector<const types::DeviceWithModel*>& devices) {
  const PolicyTags tags = VisiblePolicyTags(policies);
  std::string out;
  for (const auto& c : kColumns) out += CSVCell(c.header) + ",";
  out += "\n";
  for (const auto* d : devices) {
    for (const auto& c : kColumns) out += CSVCell(c.value(*d, tags)) + ",";
    out += "\n";
  }
  return out;
}

errors::Result<std::string> GenerateDeviceInventoryCSVByDeviceIDs(
    devices::Handler& devices, policy::Handler& policies, const std::vector<std::string>& ids) {
  std::vector<types::DeviceWithModel> found;
  found.reserve(ids.size());
  for (const auto& id : ids) {
    if (auto d = devices.GetDeviceWithModel(id)) found.push_back(std::move(*d));
  }
  // The pointers are taken only once found has its final size, because a vector that grows may
  // move its elements. An ID given twice yields two rows.
  std::vector<const types::DeviceWithModel*> list;
  for (const auto& d : found) list.push_back(&d);
  return base64::Encode(DeviceInventoryCSV(*policies.SharedAllPolicies(), list));
}

errors::Result<std::string> GenerateDeviceInventoryCSVByFilter(devices::Handler& devices,
                                                               policy::Handler& policies,
                                                               const devices::Filter& filter) {
  auto page = devices.FilterDevicesPartOfSite(filter, "", 0, 0);
  if (!page) return tl::unexpected(page.error());
  // The pointers refer to elements owned by page, which must stay alive until the table is built.
  std::vector<const types::DeviceWithModel*> list;
  for (const auto& d : page->devices) list.push_back(&d);
  return base64::Encode(DeviceInventoryCSV(*policies.SharedAllPolicies(), list));
}

}  // namespace systemreport
