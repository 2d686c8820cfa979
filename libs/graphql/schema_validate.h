// Type-system validation of a built schema (root types, names, fields, interfaces and their
// implementations, unions, enums, input objects and their non-null cycles, directives).
// Internal to Schema::FromSDL.
#pragma once

#include <vector>

#include "graphql/schema.h"

namespace graphql {

void ValidateSchema(const Schema& schema, std::vector<Error>& errors);

}  // namespace graphql
