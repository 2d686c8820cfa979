// Parser of GraphQL documents (executable documents and SDL) into the syntax tree of ast.h.
//
// Stateless functions; safe to call from any thread. A document nested deeper than
// ParseOptions::maxDepth is refused with a syntax error instead of exhausting the stack.
#pragma once

#include <memory>
#include <string_view>
#include <tl/expected.hpp>

#include "graphql/ast.h"
#include "graphql/error.h"

namespace graphql {

struct ParseOptions {
  int maxDepth = 128;    // selection sets, list/object values and wrapped types together
  size_t maxTokens = 0;  // 0 = unlimited
};

tl::expected<std::shared_ptr<const ast::Document>, Error> Parse(std::string_view source,
                                                                const ParseOptions& options = {});

}  // namespace graphql
