// Internal state shared by the validation rules (validation.cpp, overlap.cpp).
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "graphql/collect.h"
#include "graphql/schema.h"

namespace graphql::validation {

struct TooManyErrors {};

struct Context {
  const Schema& schema;
  const ast::Document& doc;
  FragmentMap fragments;
  std::vector<Error> errors;
  size_t maxErrors;
  size_t maxFragmentDepth;
  // Some fragment spreads itself, directly or through others (the cycle rule reports it).
  bool fragmentCycle = false;

  void Report(std::string message, std::initializer_list<ast::Location> locs) {
    Report(std::move(message), std::vector<ast::Location>(locs));
  }
  void Report(std::string message, std::vector<ast::Location> locs) {
    if (errors.size() >= maxErrors) {
      Error e;
      e.message = "Too many validation errors, error limit reached. Validation aborted.";
      errors.push_back(std::move(e));
      throw TooManyErrors{};
    }
    Error e;
    e.message = std::move(message);
    e.locations = std::move(locs);
    errors.push_back(std::move(e));
  }
  const ast::FragmentDefinition* Fragment(std::string_view name) const {
    auto it = fragments.find(name);
    return it == fragments.end() ? nullptr : it->second;
  }
};

// Fields that can be merged: reports conflicts within a selection set.
class OverlapChecker {
 public:
  explicit OverlapChecker(Context& ctx);
  ~OverlapChecker();
  void Check(const Type* parentType, const ast::SelectionSet& set);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool IsTypeSubTypeOf(const Schema& s, const Type* maybeSub, const Type* super);

}  // namespace graphql::validation
