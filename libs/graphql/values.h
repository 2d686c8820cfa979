// Input and output value handling: coercion of variables, arguments and literals to their
// input types (absent and null kept apart: an absent entry is simply missing from the
// resulting object), serialization of leaf results, and the printed forms used in
// messages and introspection. Stateless functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "graphql/schema.h"

namespace graphql {

// Thrown by built-in scalar hooks: the message is used as is (no "Expected type" prefix).
class ScalarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The serialized result of a leaf (scalar or enum) type; throws on an unrepresentable value.
Json SerializeLeaf(const Type* leaf, const Json& value);

// A literal coerced to the type, or nullopt when it is not valid for it. variables may be
// null (constant context).
std::optional<Json> ValueFromAST(const ast::Value& v, const Type* type, const Json* variables);
// A leaf literal parsed by its scalar or enum type; throws ScalarError (built-in rules) or
// the custom scalar's own exception.
Json ParseLeafLiteral(const Type* leaf, const ast::Value& v, const Json* variables);
// A literal without a type (custom scalars without their own literal hook).
Json ValueFromASTUntyped(const ast::Value& v, const Json* variables);

// The type named or wrapped by a type node, or nullptr when a named type is unknown.
const Type* TypeFromAST(const Schema& schema, const ast::TypeNode& t);

// Coerced variable values for an operation ("absent" variables are left out). After
// maxErrors errors the coercion stops with one more error saying so.
tl::expected<Json, std::vector<Error>> CoerceVariableValues(const Schema& schema,
                                                            const ast::OperationDefinition& op,
                                                            const Json& inputs, size_t maxErrors);

// Coerced arguments of a field or directive; throws GraphQLException.
Json CoerceArgumentValues(const std::vector<InputValue>& defs,
                          const std::vector<ast::Argument>& args, const Json& variables,
                          ast::Location nodeLoc);

// Input coercion of an external (JSON) value; errors go to onError(path, value, message).
Json CoerceInputValue(
    const Json& value, const Type* type,
    const std::function<void(const Json& path, const Json& value, const std::string&)>& onError);

// GraphQL literal text of a value of the type ("{a: 1}", "ENUM", "\"s\""), or "" for none.
std::string PrintValue(const Json& value, const Type* type);
// The JavaScript inspect() form used in messages: strings quoted, objects as { a: 1 }.
std::string Inspect(const Json& v);
// JavaScript's number-to-string: shortest round-trip digits, 1e20 → "100000000000000000000",
// 1.5e-7 → "1.5e-7", 1e21 → "1e+21".
std::string JsNumber(double d);

}  // namespace graphql
