// Execution of a validated operation: queries (root fields on the caller's thread, or shared
// with the workers of a bounded RootFieldRunner), mutations (root fields one after another)
// and subscriptions (a source stream mapped to responses). Null propagation, field errors
// with locations and paths, abstract type resolution, @skip/@include, field-definition
// directive hooks; resolver exceptions become field errors.
//
// Thread-safety: Execute/Subscribe may run concurrently on a shared Schema and Document.
// Resolvers and hooks may be called from several threads when a RootFieldRunner is given.
#pragma once

#include <any>
#include <chrono>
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
  std::string dataText;  // with textOutput: the request's textLead, then the data as JSON text,
                         // written once
  std::vector<Error> errors;
  // The answer outgrew a bound of the request (maxFields, maxAnswerBytes, maxAnswerTime):
  // data is null and errors holds the one error that says so.
  bool limitExceeded = false;
};

// The bounds of one execution (one subscription event each): a peer's small document can ask
// for an answer that grows with every level of nesting. The size and the processor time stop
// such an answer; a field count would also stop the full answers of a large site (a few
// hundred fields per device), so it is off unless set.
inline constexpr size_t kDefaultMaxFields = 0;  // no bound
inline constexpr size_t kDefaultMaxAnswerBytes = 64u << 20;
inline constexpr std::chrono::nanoseconds kDefaultMaxAnswerTime = std::chrono::seconds(10);

// Helpers for the root fields of a query: Run hands a job to one of a bounded set of threads
// and returns false when none can take it now (the caller then resolves the fields itself).
// The caller always works on the fields too, so a busy runner only costs parallelism.
class RootFieldRunner {
 public:
  virtual ~RootFieldRunner() = default;
  // At most this many jobs are handed over for one query.
  virtual size_t Helpers() const = 0;
  virtual bool Run(std::function<void()> job) = 0;
};

// The processor time the calling thread has used (what maxAnswerTime counts).
std::chrono::nanoseconds ThreadCpuTime();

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
  // Queries only: shares the root fields with the runner's threads (null: all on the
  // calling thread).
  RootFieldRunner* rootFieldRunner = nullptr;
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
  // Fields resolved (0: no bound), bytes of data written (also what was written and then
  // replaced by null, and the errors' texts) and the processor time spent on the threads
  // that execute it, checked while executing: past any of them the execution stops and
  // answers one error ("the answer exceeds the limit of N fields" / "N bytes" / "the answer
  // took more than 10s") with null data.
  size_t maxFields = kDefaultMaxFields;
  size_t maxAnswerBytes = kDefaultMaxAnswerBytes;
  std::chrono::nanoseconds maxAnswerTime = kDefaultMaxAnswerTime;
  // The clock maxAnswerTime is read on (default ThreadCpuTime; tests drive their own). Called
  // on every thread that executes a part of the answer.
  std::function<std::chrono::nanoseconds()> clock;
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
SubscribeResult Subscribe(const ExecutionRequest& request,
                          std::function<void(ExecutionResult)> onNext,
                          std::function<void(std::string error)> onDone);

// The operation the request names (or its only one), or a request error message.
tl::expected<const ast::OperationDefinition*, std::string> SelectOperation(
    const ast::Document& doc, std::string_view operationName);

}  // namespace graphql
