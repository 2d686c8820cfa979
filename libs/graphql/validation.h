// Validation of an executable document against a schema: every rule of the GraphQL language's
// Validation section, reporting at most maxErrors errors (then one "too many" error).
//
// Stateless function; safe to call from any thread with a shared Schema and Document.
#pragma once

#include <vector>

#include "graphql/schema.h"

namespace graphql {

std::vector<Error> Validate(const Schema& schema, const ast::Document& document, size_t maxErrors = 100);

}  // namespace graphql
