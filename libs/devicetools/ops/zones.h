// The zone table of the operations: zone name -> POSIX rule. Private to the ops package.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace devicetools::ops::detail {

const std::map<std::string, std::string, std::less<>>& ZonePOSIXRules();

}  // namespace devicetools::ops::detail
