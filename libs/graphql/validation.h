// Validation of an executable document against a schema: every rule of the GraphQL language's
// Validation section, reporting at most maxErrors errors (then one "too many" error), and a
// bound on fragment spread depth so that no rule recurses without limit.
//
// Stateless function; safe to call from any thread with a shared Schema and Document.
#pragma once

#include <vector>

#include "graphql/collect.h"
#include "graphql/schema.h"

namespace graphql {

struct ValidationOptions {
  size_t maxErrors = 100;
  // Longest chain of fragment spreads (a fragment spreading one that spreads another, ...);
  // a deeper document gets one error and no other rule runs on it.
  size_t maxFragmentDepth = kDefaultMaxFragmentDepth;
};

std::vector<Error> Validate(const Schema& schema, const ast::Document& document,
                            const ValidationOptions& options);
std::vector<Error> Validate(const Schema& schema, const ast::Document& document,
                            size_t maxErrors = 100);

}  // namespace graphql
