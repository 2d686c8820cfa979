// The GraphQL service: takes a request {query, operationName, variables, extensions} and a
// caller's context and answers the response JSON ({"errors"?, "data"?}), with a cache of
// parsed and validated documents (least recently used evicted), automatic persisted queries
// (extensions.persistedQuery {version, sha256Hash}), an error presenter and operation hooks
// owned by the caller. Subscriptions are served as streams of responses.
//
// Thread-safety: a Service is immutable after construction except for its internal caches,
// which are locked; Execute and Subscribe may be called from any number of threads.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "graphql/executor.h"
#include "graphql/lru.h"
#include "graphql/parser.h"
#include "graphql/schema.h"
#include "graphql/validation.h"

namespace graphql {

struct Request {
  std::string query;
  std::string operationName;
  Json variables;   // object or null
  Json extensions;  // object or null

  // From a JSON body {"query", "operationName", "variables", "extensions"}; error text on a
  // malformed body.
  static tl::expected<Request, std::string> FromJson(const Json& body);
};

struct OperationInfo {
  std::string_view operationName;  // as resolved from the document ("" for anonymous)
  std::string_view query;
  ast::OperationType type;
  const std::any& context;
};

using ErrorPresenter = std::function<Json(const Error& error, const std::any& context)>;

struct ServiceOptions {
  size_t queryCacheSize = 1000;
  size_t persistedQueryCacheSize = 100;
  // The root fields of a query are shared between the request's thread and the service's
  // pool of at most rootFieldThreads helpers (started on demand, ended when idle); off, or a
  // pool that is busy, resolves them all on the request's thread.
  bool parallelRootFields = true;
  size_t rootFieldThreads = 4;
  // Documents come from peers: nesting and size are bounded (a document of more tokens is a
  // syntax error), and so is the depth of fragment spreads (validation and execution).
  ParseOptions parse{.maxDepth = 128, .maxTokens = 10000};
  ValidationOptions validation;
  // JSON from peers (request bodies, query parameters, WebSocket messages) nested deeper
  // than this is refused before it is parsed.
  size_t maxJsonDepth = 128;
  size_t maxVariableErrors =
      kDefaultMaxVariableErrors;  // variable errors reported before giving up
  // The work, the size and the processor time of one answer (each subscription event too):
  // past any of them the operation answers one error and null data
  // (ExecutionRequest::maxFields/maxAnswerBytes/maxAnswerTime; maxFields 0 is no bound).
  // After an answer past trimAfterBytes (or past a bound) the allocator's freed memory goes
  // back to the system.
  size_t maxFields = kDefaultMaxFields;
  size_t maxAnswerBytes = kDefaultMaxAnswerBytes;
  std::chrono::nanoseconds maxAnswerTime = kDefaultMaxAnswerTime;
  std::function<std::chrono::nanoseconds()>
      answerClock;  // default ThreadCpuTime (tests drive their own)
  size_t trimAfterBytes = 4u << 20;
  // How that memory goes back (empty: malloc_trim at once). A process that trims elsewhere too
  // passes its own rate-limited form, so that frequent large answers do not trim every time.
  std::function<void()> returnFreedMemory;
  ErrorPresenter errorPresenter;  // default: Error::ToJson
  // Before an operation runs, and with its response (queries and mutations).
  std::function<void(const OperationInfo&)> onOperation;
  std::function<void(const OperationInfo&, const Json& response)> onResponse;
};

class Service {
 public:
  explicit Service(std::shared_ptr<const Schema> schema, ServiceOptions options = {});

  // Execute, Serve and Subscribe hand back the response as a value, read back from the text
  // the executor writes (a parse: slower than ServeText/SubscribeText, which the transports
  // use; meant for tests and hooks).
  Json Execute(const Request& request, const std::any& context) const;

  enum class Outcome {
    kExecuted,      // the operation ran (the response may still hold field errors)
    kRequestError,  // parse, validation, persisted-query or variable errors
    kNotAllowed,    // a mutation or subscription where only queries are allowed
  };
  struct Answer {
    Json body;
    Outcome outcome = Outcome::kExecuted;
  };
  // As Execute, telling request errors apart; queriesOnly refuses other operations (GET).
  Answer Serve(const Request& request, const std::any& context, bool queriesOnly = false) const;

  struct TextAnswer {
    std::string body;  // the response JSON text
    Outcome outcome = Outcome::kExecuted;
  };
  // As Serve, with the response written once as JSON text (no JSON value is built for the
  // data); what the HTTP transport sends. onResponse, when set, gets it parsed.
  TextAnswer ServeText(const Request& request, const std::any& context,
                       bool queriesOnly = false) const;

  struct Stream {
    std::optional<Json> errors;  // set when it did not start: the presented error list
    std::shared_ptr<Subscription> subscription;
  };
  // Runs a subscription (or a single query/mutation) as a stream of responses; onNext gets
  // each response JSON, onDone is called once at the end.
  Stream Subscribe(const Request& request, const std::any& context,
                   std::function<void(Json response)> onNext, std::function<void()> onDone) const;
  // As Subscribe, each response written once as JSON text (what the WebSocket transport sends).
  Stream SubscribeText(const Request& request, const std::any& context,
                       std::function<void(std::string response)> onNext,
                       std::function<void()> onDone) const;

  const Schema& GetSchema() const { return *schema_; }
  const ServiceOptions& Options() const { return options_; }
  // Number of cached documents (for tests and metrics).
  size_t CachedDocuments() const { return cache_.Size(); }

 private:
  struct Prepared {
    std::shared_ptr<const ast::Document> document;
    std::vector<Error> errors;  // parse or validation errors
    // The length of the last text response to it: what the next one reserves.
    mutable std::atomic<size_t> textSize{0};
  };
  // The query text after persisted-query handling (the request's own, or a persisted one
  // copied into stored), or request errors.
  tl::expected<const std::string*, std::vector<Error>> ResolveQuery(const Request& r,
                                                                    std::string& stored) const;
  // Parsed and validated, from the cache when it was seen before.
  std::shared_ptr<const Prepared> Prepare(const std::string& query) const;
  ExecutionRequest ExecutionFor(const Request& request,
                                std::shared_ptr<const ast::Document> document,
                                std::string_view query, const std::any& context) const;
  Json Present(const std::vector<Error>& errors, const std::any& ctx) const;
  Json Response(ExecutionResult&& r, const std::any& ctx) const;
  // lead: what the execution wrote ahead of the data (ExecutionRequest::textLead).
  std::string ResponseText(ExecutionResult&& r, const std::any& ctx,
                           std::string_view lead = {}) const;
  // Serve and ServeText: the body as a value, or (text) as text.
  struct Served {
    Json body;
    std::string text;
    Outcome outcome = Outcome::kExecuted;
  };
  Served ServeImpl(const Request& request, const std::any& context, bool queriesOnly,
                   bool text) const;
  // Subscribe and SubscribeText: onNext gets the result; done is called at the end with the
  // error text of the source (empty when it ended normally).
  Stream SubscribeImpl(
      const Request& request, const std::any& context, bool text,
      std::function<void(ExecutionResult&&, const std::any& ctx)> onNext,
      std::function<void(const std::string& error, const std::any& ctx)> onDone) const;

  std::shared_ptr<const Schema> schema_;
  ServiceOptions options_;
  std::shared_ptr<RootFieldRunner>
      rootFields_;  // null when root fields stay on the request's thread
  mutable LruCache<std::shared_ptr<const Prepared>> cache_;
  mutable LruCache<std::string> persisted_;
};

// A JSON text from a peer, or why it cannot be used ("" when it is no JSON). A text nested
// deeper than maxDepth is refused before parsing: no deep value is ever built, since copying,
// printing or destroying one recurses.
tl::expected<Json, std::string> ParsePeerJson(std::string_view text, size_t maxDepth);

// Lower-case hexadecimal SHA-256 of the text.
std::string Sha256Hex(std::string_view text);

}  // namespace graphql
