// The device inventory export: a CSV table of ten columns (model, status, address, serial,
// firmware, policies, name, warranty, end of life, end of support), base64-encoded. Every line
// ends with a comma before its line feed; cells follow RFC 4180 and a cell that would start a
// spreadsheet formula is neutralised with a leading "'". The policies are read once per
// export. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "devices/filter.h"
#include "types/devicemodel.h"
#include "types/policy.h"

namespace devices {
class Handler;
}
namespace policy {
class Handler;
}

namespace systemreport {

// The table (not encoded) for these devices, in their order; "[name]" per visible policy
// connected to the device.
std::string DeviceInventoryCSV(const std::vector<types::Policy>& policies,
                               const std::vector<const types::DeviceWithModel*>& devices);
// The status cell: "connected", "login required", "not connected" or empty.
std::string DeviceStatusCell(const types::Device& d);

// Unknown IDs are left out; devices that are not part of the site are listed too.
errors::Result<std::string> GenerateDeviceInventoryCSVByDeviceIDs(
    devices::Handler& devices, policy::Handler& policies, const std::vector<std::string>& ids);
// The site devices the filter selects, unpaged; the filter's error is passed on.
errors::Result<std::string> GenerateDeviceInventoryCSVByFilter(devices::Handler& devices,
                                                               policy::Handler& policies,
                                                               const devices::Filter& filter);

}  // namespace systemreport
