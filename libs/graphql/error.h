// The error value of the engine: what goes into a response's "errors" list (message,
// locations, path, extensions) plus the exception that caused it, if any, so that an error
// presenter can recognise its own error types.
//
// Plain value type; copies are independent and safe to use from any thread.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphql/ast.h"

namespace graphql {

using Json = nlohmann::ordered_json;

struct Error {
  std::string message;
  std::vector<ast::Location> locations;
  Json path;        // array of keys and indices, or null
  Json extensions;  // object, or null
  std::exception_ptr cause;

  // {"message", "locations"?, "path"?, "extensions"?} in that order.
  Json ToJson() const;
};

// Thrown by resolvers (or hooks) to fail a field with extensions of their own. Any other
// exception thrown by a resolver fails the field with its what() text.
class FieldError : public std::runtime_error {
 public:
  explicit FieldError(const std::string& message, Json extensions = nullptr)
      : std::runtime_error(message), extensions_(std::move(extensions)) {}
  const Json& Extensions() const { return extensions_; }

 private:
  Json extensions_;
};

// Carries an Error out of the parser and the coercion code.
class GraphQLException : public std::runtime_error {
 public:
  explicit GraphQLException(Error e) : std::runtime_error(e.message), error(std::move(e)) {}
  Error error;
};

}  // namespace graphql
