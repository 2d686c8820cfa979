// Device filters: a free-text search over chosen device properties, or property comparisons
// joined by "AND" or "OR", matched against one device at a time. Matching is a pure function
// of the device, the filter and the policy map; the first failing comparison is an error that
// aborts the caller's whole listing. Thread-safe: no state.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "types/devicemodel.h"
#include "types/policy.h"

namespace devices {

struct PropertyFilter {
  std::string Property;
  std::string Operator;  // "", "!c", "=", "!=", "<", ">", "<=", ">=", "[,]"
  std::string Comparand;

  // "Property Operator Comparand".
  std::string String() const;
  // As the filter errors quote it: {"Property" "Operator" "Comparand"}.
  std::string Quoted() const;
};

struct Filter {
  std::vector<std::string> ExcludeDeviceIDs;
  std::optional<std::string> FreeTextSearch;
  std::vector<std::string> Properties;  // restricts the free-text search; empty: all
  std::vector<PropertyFilter> PropertyFilters;
  std::string SortBy;
  std::string LogicalOperator;  // "AND" or "OR"
};

// Device ID to the policies whose device connections name it (once per connection).
using PolicyMap = std::map<std::string, std::vector<std::shared_ptr<const types::Policy>>>;

// With property filters their result, else the free-text result. free_text is already
// trimmed; a null policy map counts as missing.
errors::Result<bool> MatchFilter(const std::string& free_text,
                                 const std::vector<std::string>& properties,
                                 const std::vector<PropertyFilter>& filters,
                                 const std::string& logical_operator, const PolicyMap* policies,
                                 const types::DeviceWithModel& device);

bool MatchPropertyContains(const std::string& text, const std::vector<std::string>& properties,
                           const PolicyMap* policies, const types::DeviceWithModel& device);

errors::Result<bool> MatchWithPropertyFilters(const std::vector<PropertyFilter>& filters,
                                              const std::string& logical_operator,
                                              const PolicyMap* policies,
                                              const types::DeviceWithModel& device);

errors::Result<bool> MatchWithPropertyFilter(const std::string& property, const std::string& op,
                                             const std::string& comparand,
                                             const PolicyMap* policies,
                                             const types::DeviceWithModel& device);

}  // namespace devices
