// Reading the coerced argument values the executor hands the resolvers: validation has
// checked their shape, so absent and null members are alike and lists hold what the schema
// says.
#pragma once

#include <string>
#include <vector>

#include "graphql/error.h"

namespace devicemanagement::args {

// The member, or null when it is absent or null.
inline const graphql::Json* Member(const graphql::Json& o, const char* name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(name);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

// A list of texts; empty when absent.
inline std::vector<std::string> Texts(const graphql::Json* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& v : *list) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace devicemanagement::args
