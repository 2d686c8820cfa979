// Device sorting by the management API's sort names (a column name and "_ASC" or "_DESC").
// Every less-than function reads only its two records; text keys that are empty go last in
// both directions. A name not in the table (the empty one included) leaves the input order.
// Thread-safe: no state.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "types/devicemodel.h"

namespace devices {

using LessFunc = std::function<bool(const types::DeviceWithModel&, const types::DeviceWithModel&)>;

// The function of the name (exact, case-sensitive), or an empty function for any other name.
LessFunc SortFuncByName(std::string_view name);

// Sorts in place and returns the list. The sort keeps the order of records the function
// does not tell apart, so an empty function leaves the list as it is.
std::vector<types::DeviceWithModel>& SortDevices(std::vector<types::DeviceWithModel>& list,
                                                 const LessFunc& by);

}  // namespace devices
