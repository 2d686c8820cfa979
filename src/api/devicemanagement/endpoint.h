// The management API's endpoint "/query": the GraphQL service over the loaded schema, with
// the @permissions directive (a caller needs one of the field's operations, else a FORBIDDEN
// error), the error presenter (every error logged with the masked query text), the
// recovery of throwing resolvers ("internal system error: %s") and the count of named
// operations written hourly as one METRIC entry.
//
//   auto schema = MustLoadSchema();
//   RegisterPermissionDirective(*schema);  // and the resolvers (RegisterQueryResolvers)
//   server.queryRoute = NewQueryRoute(schema, {.orgID = ..., .orgCaCertPem = ..., ...});
//
// Thread-safety: the route serves any number of requests at once; the metric logger locks
// its counts. Registration runs before the schema is shared.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/userconnection/userconnection.h"
#include "base/errors/errors.h"
#include "base/utils/scheduler.h"
#include "graphql/schema.h"
#include "graphql/service.h"
#include "http/message.h"

namespace devicemanagement {

inline constexpr char kGQLMetricKey[] = "GQL_Metric";

// "Insufficient privileges. User is [a b], required [c]".
std::string PermissionErrorText(const std::vector<std::string>& granted,
                                const std::vector<std::string>& required);

// Sets the hook of @permissions: the caller's granted operations ("validatedAllowedOperations"
// of the request context) must hold one of the field's; otherwise userauthorization's
// ForbiddenError with the permission text.
void RegisterPermissionDirective(graphql::Schema& schema);

// The text without any white-space character.
std::string removeWhitespace(std::string_view s);
// The query text with every string value (block strings too) written as an empty string.
std::string MaskStringValues(std::string_view query);

// What a resolve function does: the value, or the error the field fails with.
using ResolveFunc = std::function<errors::Result<graphql::Value>(const graphql::ResolveParams&)>;
// The resolver of a field: the function's error fails the field with its text; anything the
// function throws is a panic, logged with what is known and answered as
// "internal system error: %s" (a write transaction in flight rolls back as it unwinds).
graphql::Resolver Recovering(ResolveFunc fn);
// The error a caught panic becomes (also logged).
std::string apiPanicRecover(std::string_view panic);

// Hourly counts of named operations.
class MetricLogger {
 public:
  void logGQLMetric(std::string_view operation);
  // The counts so far; the logger starts again from none.
  std::map<std::string, std::int64_t> getAllGQLMetricLogs();
  // One METRIC entry {"GQL_Metric": "<counts as JSON>"}; nothing without counts.
  void sendMetric(const std::map<std::string, std::int64_t>& counts);
  // Flushes every interval until stopped.
  void start(std::chrono::nanoseconds interval = std::chrono::hours(1));
  void stop();
  ~MetricLogger() { stop(); }

 private:
  std::mutex metricLock_;
  std::map<std::string, std::int64_t> gqlMetric_;
  utils::Periodic flusher_;
};

struct EndpointOptions {
  std::string orgID;
  std::string orgCaCertPem;
  std::shared_ptr<userconnection::Handler> activity;  // WebSocket connections; may be null
  std::shared_ptr<MetricLogger> metrics;              // may be null
  // SC_DEBUG_GQL lower-cased equal to "true": every operation logged at INFO.
  bool debug = false;
  // A WebSocket without an accepted connection-init by then is closed (4408).
  std::chrono::milliseconds wsInitTimeout = std::chrono::seconds(10);
  // One answer (and each subscription event): fields resolved (0: no bound), bytes of data
  // and processor time.
  std::size_t maxFields = graphql::kDefaultMaxFields;
  std::size_t maxAnswerBytes = graphql::kDefaultMaxAnswerBytes;
  std::chrono::nanoseconds maxAnswerTime = graphql::kDefaultMaxAnswerTime;
  // The one message a WebSocket may send before its init is accepted.
  std::size_t wsMaxInitBytes = 16 << 10;
};

// TARN_SC_GQL_WS_INIT_TIMEOUT (default 10s).
std::chrono::milliseconds WsInitTimeoutFromEnv();
// TARN_SC_GQL_MAX_FIELDS, TARN_SC_GQL_MAX_ANSWER_BYTES, TARN_SC_GQL_MAX_ANSWER_TIME and
// TARN_SC_GQL_WS_MAX_INIT_BYTES applied to o (a value that does not parse ends the start).
void ApplyLimitsFromEnv(EndpointOptions& o);

// SC_DEBUG_GQL as the endpoint reads it.
bool DebugGQLFromEnv();

// The presenter of every error in a response (see the header comment). context is the
// request's (userauthorization::Context).
graphql::Json errorPresenter(const graphql::Error& error, const std::any& context);

// The GraphQL service with the options above (caches of 1,000 documents and 100 persisted
// queries, introspection on).
std::shared_ptr<graphql::Service> NewGQLServer(std::shared_ptr<const graphql::Schema> schema,
                                               const EndpointOptions& options);

// The handler of "/query": the 1 MiB body limit, then the GraphQL transports (WebSocket with
// the init payload's token, GET, POST JSON, POST multipart).
http::Handler NewQueryRoute(std::shared_ptr<const graphql::Service> service,
                            const EndpointOptions& options);

}  // namespace devicemanagement
