// Execution of a validated operation: queries (root fields optionally in parallel), mutations
// (root fields one after another) and subscriptions (a source stream mapped to responses).
// Null propagation, field errors with locations and paths, abstract type resolution,
// @skip/@include, field-definition directive hooks; resolver exceptions become field errors.
//
// Thread-safety: Execute/Subscribe may run concurrently on a shared Schema and Document.
// Resolvers and hooks may be called from several threads when parallel root fields are on.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string_view>

#include "graphql/collect.h"
#include "graphql/schema.h"

namespace graphql {

struct PathNode {
  const PathNode* prev = nullptr;
  std::string_view key;  // empty for a list index
  int64_t index = -1;
};

// What a resolver knows about the field it resolves.
struct ResolveInfo {
  const Schema& schema;
  const FieldDef& field;
  const Type* parentType;
  const Type* returnType;
  // The field's nodes as written (more than one when the same key is selected twice).
  const std::vector<const ast::Selection*>& fieldNodes;
  const PathNode* path;
  const ast::Document& document;
  const ast::OperationDefinition& operation;
  const FragmentMap& fragments;
  std::string_view operationName;
  std::string_view query;
  const Json& variables;  // coerced
  size_t maxFragmentDepth;

  std::string_view FieldName() const { return field.name; }
  Json Path() const;
  // The first node's selection set as written.
  const ast::SelectionSet& SelectionSet() const { return fieldNodes.front()->selectionSet; }
  // The sub-fields selected on the given object type (default: the field's named type),
  // fragments expanded and @skip/@include applied; throws GraphQLException for a null
  // condition (which, thrown on from a resolver, fails the field).
  FieldGroups CollectSubfields(const Type* objectType = nullptr) const;
};

struct ResolveParams {
  const Value& source;
  const Json& args;  // coerced; absent arguments are missing, explicit nulls are null
  const ResolveInfo& info;
  const std::any& context;
};

struct ExecutionResult {
  bool hasData = false;  // false when the operation did not run (request errors)
  Json data;             // unless the request asked for text
  std::string dataText;  // with textOutput: the request's textLead, then the data as JSON text, written once
  std::vector<Error> errors;
  // The answer outgrew a bound of the request (maxFields, maxAnswerBytes): data is null and
  // errors holds the one error that says so.
  bool limitExceeded = false;
};

// The bounds of one execution (one subscription event each): a peer's small document can ask
// for an answer that grows with every level of nesting.
inline constexpr size_t kDefaultMaxFields = 200000;
inline constexpr size_t kDefaultMaxAnswerBytes = 16u << 20;

// As the reference implementation: variable coercion gives up after this many errors.
inline constexpr size_t kDefaultMaxVariableErrors = 50;

struct ExecutionRequest {
  const Schema* schema = nullptr;
  std::shared_ptr<const ast::Document> document;  // parsed and validated
  std::string_view operationName;
  Json variables;  // raw input values (object or null)
  const std::any* context = nullptr;
  std::string_view query;
  Value rootValue;
  bool parallelRootFields = false;  // queries only
  // Keep the data as the JSON text it is written as (dataText) rather than parsing it into
  // data: the response is then written once.
  bool textOutput = false;
  // With textOutput: text written ahead of the data (the opening of the response around it,
  // so that the response needs no second copy of the data), and the bytes to reserve for the
  // text (a guess from an earlier answer; 0 for none).
  std::string_view textLead;
  size_t textReserve = 0;
  size_t maxFragmentDepth = kDefaultMaxFragmentDepth;  // nested spreads followed in collection
  size_t maxVariableErrors = kDefaultMaxVariableErrors;
  // Fields resolved and bytes of data written, checked while executing: past either the
  // execution stops and answers one error ("the answer exceeds the limit of N fields" / "N
  // bytes") with null data.
  size_t maxFields = kDefaultMaxFields;
  size_t maxAnswerBytes = kDefaultMaxAnswerBytes;
};

ExecutionResult Execute(const ExecutionRequest& request);

// A running subscription; Cancel ends it (idempotent, waits for a running callback on other
// threads to finish).
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void Cancel() = 0;
};

struct SubscribeResult {
  // Set when the subscription did not start: the result to send instead (errors).
  std::optional<ExecutionResult> failed;
  std::shared_ptr<Subscription> subscription;
};

// Starts the subscription: onNext gets one result per source event, onDone is called once
// when the source ends (error text empty on normal completion). Both may be called on the
// source's threads, one at a time, and before Subscribe returns.
SubscribeResult Subscribe(const ExecutionRequest& request, std::function<void(ExecutionResult)> onNext,
                          std::function<void(std::string error)> onDone);

// The operation the request names (or its only one), or a request error message.
tl::expected<const ast::OperationDefinition*, std::string> SelectOperation(const ast::Document& doc,
                                                                          std::string_view operationName);

}  // namespace graphql
