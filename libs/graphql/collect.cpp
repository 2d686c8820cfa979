/*
 * Flattens a selection set into the fields that apply to one concrete object type, grouped by
 * response key. Each selection first passes its @skip and @include conditions; fields then join a
 * group, while fragments are entered only if their type condition fits. The walk is recursive and
 * writes to a result list and a set of visited fragment names that the caller owns. Results point
 * into the parsed document, which must outlive them.
 */
#include "graphql/collect.h"

#include <fmt/format.h>

#include <optional>

namespace graphql {

// The map holds pointers into doc, so doc must outlive it and its fragments must not move.
FragmentMap FragmentsOf(const ast::Document& doc) {
  FragmentMap m;
  for (const auto& f : doc.fragments) m[f.name] = &f;  // the last definition wins
  return m;
}

namespace {
// The `if` of the first directive of that name; nullopt when there is none or its variable
// has no value. A null value fails the selection as a null argument would.
std::optional<bool> Condition(const std::vector<ast::Directive>& directives, std::string_view name,
                              const Json& variables) {
  // Only the first directive with this name decides; a repeated one is not looked at.
  for (const auto& d : directives) {
    if (d.name != name) continue;
    for (const auto& a : d.arguments) {
      if (a.name != "if") continue;
      if (a.value.kind == ast::Value::Kind::Boolean) return a.value.boolean;
      // A literal that is neither a boolean nor a variable gives no condition, as does a variable
      // without a value.
      if (a.value.kind != ast::Value::Kind::Variable) break;
      auto it = variables.find(a.value.text);
      if (it == variables.end()) break;
      if (it->is_boolean()) return it->get<bool>();
      if (it->is_null()) {
        Error e;
        e.message = "Argument \"if\" of non-null type \"Boolean!\" must not be null.";
        e.locations.push_back(a.value.loc);
        throw GraphQLException(std::move(e));
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

bool ShouldInclude(const std::vector<ast::Directive>& directives, const Json& variables) {
  // @skip first: a skipped selection never looks at its @include.
  if (Condition(directives, "skip", variables) == true) return false;
  // An empty optional equals neither true nor false, so a missing condition keeps the selection.
  if (Condition(directives, "include", variables) == false) return false;
  return true;
}

// Types are compared by address, so objectType must come from the same schema. An unknown
// condition type matches nothing, and an interface or union matches its possible types.
bool FragmentConditionMatches(const Schema& schema, std::string_view typeCondition,
                              const Type* objectType) {
  if (typeCondition.empty()) return true;
  const Type* cond = schema.GetType(typeCondition);
  if (!cond) return false;
  if (cond == objectType) return true;
  if (cond->IsAbstract()) return cond->IsPossibleType(objectType);
  return false;
}

// Only builds the error; throwing is left to the caller.
Error FragmentTooDeep(const ast::Selection& spread, size_t maxFragmentDepth) {
  Error e;
  e.message = fmt::format("Fragment \"{}\" is spread deeper than the maximum fragment depth of {}.",
                          spread.name, maxFragmentDepth);
  e.locations = {spread.loc};
  return e;
}

namespace {
// Holds references to the arguments of CollectFields, so it must not outlive that call. Only the
// set and depth change during recursion.
struct Collector {
  const Schema& schema;
  const FragmentMap& fragments;
  const Json& variables;
  const Type* objectType;
  FieldGroups& out;
  std::unordered_set<std::string_view>& visited;
  size_t maxDepth;

  void Collect(const ast::SelectionSet& set, size_t depth);
};
}  // namespace

// Adds to out and visited without clearing them, so calls that share both merge several selection
// sets into one result.
void CollectFields(const Schema& schema, const FragmentMap& fragments, const Json& variables,
                   const Type* objectType, const ast::SelectionSet& set, FieldGroups& out,
                   std::unordered_set<std::string_view>& visited, size_t maxFragmentDepth) {
  Collector{schema, fragments, variables, objectType, out, visited, maxFragmentDepth}.Collect(set,
                                                                                              0);
}

void Collector::Collect(const ast::SelectionSet& set, size_t depth) {
  for (const auto& sel : set.selections) {
    if (!sel.directives.empty() && !ShouldInclude(sel.directives, variables)) continue;
    switch (sel.kind) {
      case ast::Selection::Kind::Field: {
        std::string_view key = sel.ResponseKey();
        FieldGroup* g = nullptr;
        // A linear search keeps groups in order of first appearance: { a b a } gives a with two
        // selections, then b with one.
        for (auto& e : out)
          if (e.first == key) {
            g = &e;
            break;
          }
        if (!g) g = &out.emplace_back(key, std::vector<const ast::Selection*>{});
        g->second.push_back(&sel);
        break;
      }
      case ast::Selection::Kind::InlineFragment:
        if (!FragmentConditionMatches(schema, sel.typeCondition, objectType)) continue;
        // Inline fragments do not add to the depth; only named spreads do.
        Collect(sel.selectionSet, depth);
        break;
      case ast::Selection::Kind::FragmentSpread: {
        // Marking the name before descending ends cycles between fragments and enters each
        // fragment at most once. A spread dropped by its directives was never marked, so a later
        // one still counts.
        if (!visited.insert(sel.name).second) continue;
        auto it = fragments.find(sel.name);
        if (it == fragments.end()) continue;
        if (!FragmentConditionMatches(schema, it->second->typeCondition, objectType)) continue;
        // With a maximum of 2, spreads met at depth 0 and 1 are entered and one at depth 2 throws.
        // Spreads that are unknown, repeated or of another type never get this far.
        if (depth >= maxDepth) throw GraphQLException(FragmentTooDeep(sel, maxDepth));
        Collect(it->second->selectionSet, depth + 1);
        break;
      }
    }
  }
}

}  // namespace graphql
