// Field collection: the fields a selection set selects on one object type, grouped by
// response key in request order, with fragments expanded and @skip/@include applied
// (a null condition throws GraphQLException).
// Shared by validation and execution. Stateless; safe from any thread.
#pragma once

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graphql/error.h"
#include "graphql/schema.h"

namespace graphql {

using FragmentMap = std::unordered_map<std::string_view, const ast::FragmentDefinition*>;
using FieldGroup = std::pair<std::string_view, std::vector<const ast::Selection*>>;
using FieldGroups = std::vector<FieldGroup>;

// Default bound on nested fragment spreads (validation refuses deeper documents; collection
// throws GraphQLException beyond it), so that a long chain cannot exhaust the stack.
inline constexpr size_t kDefaultMaxFragmentDepth = 128;

FragmentMap FragmentsOf(const ast::Document& doc);

// False when @skip/@include exclude the node. A variable condition that has no value counts
// as not given; one whose value is null throws GraphQLException (the argument is non-null).
bool ShouldInclude(const std::vector<ast::Directive>& directives, const Json& variables);

bool FragmentConditionMatches(const Schema& schema, std::string_view typeCondition,
                              const Type* objectType);

// The error for a spread past the bound (validation and collection give the same).
Error FragmentTooDeep(const ast::Selection& spread, size_t maxFragmentDepth);

void CollectFields(const Schema& schema, const FragmentMap& fragments, const Json& variables,
                   const Type* objectType, const ast::SelectionSet& set, FieldGroups& out,
                   std::unordered_set<std::string_view>& visitedFragments,
                   size_t maxFragmentDepth = kDefaultMaxFragmentDepth);

}  // namespace graphql
