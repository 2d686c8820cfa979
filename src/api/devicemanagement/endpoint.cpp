/*
 * Serves GraphQL over HTTP and WebSocket, from the permission check in front of a field to the log
 * line behind an error. A plain HTTP request's context gets an empty shared string; the service's
 * operation hook fills it with the query text, and the presenter reads it back to log an error
 * with its query masked. Resolvers wrapped in Recovering turn returned errors and thrown
 * exceptions into field errors. Named operations are counted under a lock, and a periodic flush
 * takes the counts out.
 */
#include "api/devicemanagement/endpoint.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "api/middleware/middleware.h"
#include "api/userauthorization/userauthorization.h"
#include "base/log/log.h"
#include "base/utils/memory.h"
#include "base/utils/utils.h"
#include "graphql/server/handler.h"

namespace devicemanagement {
namespace {

using userauthorization::Context;

// Where the request's operation text goes once the service knows it, for the presenter.
constexpr char kOperationSlot[] = "devicemanagement.operation";
using OperationSlot = std::shared_ptr<std::string>;

// The pointer form of any_cast answers null when ctx is empty or holds another type, where the
// reference form would throw, so callers test the result.
const Context* AsContext(const std::any& ctx) { return std::any_cast<Context>(&ctx); }

// Null when there is no Context, no slot in it, or a slot still empty because no operation has
// started. The result points into the shared string and is valid only while a slot holds it.
const std::string* OperationQuery(const std::any& ctx) {
  const Context* c = AsContext(ctx);
  if (!c) return nullptr;
  auto it = c->find(kOperationSlot);
  if (it == c->end()) return nullptr;
  const auto* slot = std::any_cast<OperationSlot>(&it->second);
  return slot && *slot && !(*slot)->empty() ? slot->get() : nullptr;
}

std::string ListText(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

// The ForbiddenError an error carries, directly or as the exception that made it.
const userauthorization::ForbiddenError* Forbidden(const graphql::Error& e,
                                                   userauthorization::ForbiddenError& holder) {
  // Rethrowing a null exception_ptr is undefined, so an error without a cause stops here.
  if (!e.cause) return nullptr;
  try {
    std::rethrow_exception(e.cause);
  } catch (const userauthorization::ForbiddenError& f) {
    // The caught object may be gone once the handler ends, so it is copied to the caller's holder
    // and the answer points there.
    holder = f;
    return &holder;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

std::string PermissionErrorText(const std::vector<std::string>& granted,
                                const std::vector<std::string>& required) {
  return fmt::format("Insufficient privileges. User is {}, required {}", ListText(granted),
                     ListText(required));
}

void RegisterPermissionDirective(graphql::Schema& schema) {
  schema.SetFieldDirectiveHook(
      "permissions", [](const graphql::Json& args, const graphql::ResolveParams& p) {
        std::vector<std::string> required;
        // A missing or non-array argument leaves required empty; nothing can match then, and the
        // field is refused.
        if (auto it = args.find("operations"); it != args.end() && it->is_array())
          for (const auto& o : *it)
            if (o.is_string()) required.push_back(o.get<std::string>());
        std::vector<std::string> granted;
        if (const Context* c = AsContext(p.context))
          if (auto ops = userauthorization::OperationsFromContext(*c)) granted = std::move(*ops);
        // One common operation is enough: required [a b] admits a caller granted [c b]. A caller
        // with no operations reaches the throw and reads "User is []".
        for (const auto& r : required)
          for (const auto& g : granted)
            if (r == g) return;
        throw userauthorization::ForbiddenError(PermissionErrorText(granted, required));
      });
}

std::string removeWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // isspace is defined only for unsigned char values and EOF, so a UTF-8 byte above 0x7F must
    // not arrive as a negative char.
    auto c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) continue;
    // The Unicode spaces beyond ASCII: U+0085, U+00A0 (C2 xx), U+1680 (E1 9A 80),
    // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F (E2 80/81 xx), U+3000 (E3 80 80).
    if (c == 0xC2 && i + 1 < s.size() && (s[i + 1] == '\x85' || s[i + 1] == '\xA0')) {
      ++i;
      continue;
    }
    if (i + 2 < s.size()) {
      auto b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
      // E2 80 83 (U+2003) is dropped because 0x83 lies within the range up to 0x8A; E2 80 8B falls
      // outside it and is kept.
      bool space = (c == 0xE1 && b == 0x9A && d == 0x80) || (c == 0xE3 && b == 0x80 && d == 0x80) ||
                   (c == 0xE2 && b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) ||
                   (c == 0xE2 && b == 0x81 && d == 0x9F);
      if (space) {
        // Two bytes here and one by the loop's ++i pass the whole three-byte character.
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string MaskStringValues(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  size_t i = 0;
  while (i < q.size()) {
    char c = q[i];
    // Comments are tested first, so a quote inside one opens no string. The triple quote is tested
    // before the single one, or """ would read as an empty string followed by an opening quote.
    if (c == '#') {  // a comment runs to the end of its line
      while (i < q.size() && q[i] != '\n' && q[i] != '\r') out.push_back(q[i++]);
    } else if (q.compare(i, 3, "\"\"\"") == 0) {
      i += 3;
      // An escaped \""" is stepped over as four characters and does not end the block. An unclosed
      // block runs to the end of the text, where min() holds i.
      while (i < q.size() && q.compare(i, 3, "\"\"\"") != 0)
        i += q.compare(i, 4, "\\\"\"\"") == 0 ? 4 : 1;
      i = std::min(q.size(), i + 3);
      out += "\"\"";
    } else if (c == '"') {
      // A backslash takes the next character with it, so "a\"b" ends at its last quote. That step
      // can pass the end of q, which the min() below corrects.
      ++i;
      while (i < q.size() && q[i] != '"' && q[i] != '\n') i += q[i] == '\\' ? 2 : 1;
      i = std::min(q.size(), i + 1);
      out += "\"\"";
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string apiPanicRecover(std::string_view panic) {
  // No stack of the thrower survives the unwinding: the panic value is what there is.
  std::fputs(fmt::format("{}\n\n", panic).c_str(), stderr);
  logging::Warnf("API panic error:{} Stack trace: {}", panic, "");
  return fmt::format("internal system error: {}", panic);
}

graphql::Resolver Recovering(ResolveFunc fn) {
  return [fn = std::move(fn)](const graphql::ResolveParams& p) -> graphql::Value {
    // This empty error never reaches the caller: fn's result replaces it, or a handler below
    // leaves by throwing.
    errors::Result<graphql::Value> r = tl::unexpected(errors::Error(""));
    try {
      r = fn(p);
    } catch (const graphql::GraphQLException&) {
      throw;  // the engine's own (a null @skip condition in a sub-selection)
    } catch (const std::exception& e) {
      throw graphql::FieldError(apiPanicRecover(e.what()));
    } catch (...) {
      throw graphql::FieldError(apiPanicRecover("unknown exception"));
    }
    if (!r) throw graphql::FieldError(r.error().Message());
    return std::move(*r);
  };
}

void MetricLogger::logGQLMetric(std::string_view operation) {
  std::lock_guard lk(metricLock_);
  ++gqlMetric_[std::string(operation)];
}

std::map<std::string, std::int64_t> MetricLogger::getAllGQLMetricLogs() {
  std::lock_guard lk(metricLock_);
  // Taking and clearing happen under one lock, so an operation counted meanwhile lands either in
  // the returned map or in the next one.
  return std::exchange(gqlMetric_, {});
}

void MetricLogger::sendMetric(const std::map<std::string, std::int64_t>& counts) {
  if (counts.empty()) return;
  std::string text;
  try {
    // dump() throws on a key that is not valid UTF-8. On a flush the counts have already left the
    // logger, so the warning writes them out as text.
    text = nlohmann::json(counts).dump();  // std::map: keys ascending
  } catch (const std::exception& e) {
    std::string shown;
    for (const auto& [k, v] : counts)
      shown += fmt::format("{}{}:{}", shown.empty() ? "" : " ", k, v);
    logging::Warnf("Cannot log GQL metrics: map[{}]. err: {}", shown, e.what());
    return;
  }
  logging::Metric({{kGQLMetricKey, text}});
}

void MetricLogger::start(std::chrono::nanoseconds interval) {
  // The task holds a bare this, so it has to be stopped before the logger goes, which the
  // destructor does. Writing the entry happens after the lock is released.
  flusher_ = utils::Scheduler::Process().Every(interval, interval, [this](std::stop_token st) {
    if (!st.stop_requested()) sendMetric(getAllGQLMetricLogs());
  });
}

void MetricLogger::stop() { flusher_.Stop(); }

std::chrono::milliseconds WsInitTimeoutFromEnv() {
  // The cast truncates: 1500 microseconds become 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      utils::MustEnvVarTime("TARN_SC_GQL_WS_INIT_TIMEOUT", std::chrono::seconds(10)));
}

void ApplyLimitsFromEnv(EndpointOptions& o) {
  // Each limit falls back to what o already holds, so values set before this call survive an unset
  // variable. The minimum is 1 except for maxFields, where 0 means no bound.
  auto size = [](const char* name, std::size_t fallback, std::int64_t min = 1) {
    return static_cast<std::size_t>(
        utils::MustEnvVarInt(name, static_cast<std::int64_t>(fallback), min));
  };
  o.maxFields = size("TARN_SC_GQL_MAX_FIELDS", o.maxFields, 0);
  o.maxAnswerBytes = size("TARN_SC_GQL_MAX_ANSWER_BYTES", o.maxAnswerBytes);
  o.maxAnswerTime = utils::MustEnvVarTime("TARN_SC_GQL_MAX_ANSWER_TIME", o.maxAnswerTime);
  o.wsMaxInitBytes = size("TARN_SC_GQL_WS_MAX_INIT_BYTES", o.wsMaxInitBytes);
}

bool DebugGQLFromEnv() {
  const char* v = std::getenv("SC_DEBUG_GQL");
  if (!v) return false;
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true";
}

graphql::Json errorPresenter(const graphql::Error& error, const std::any& context) {
  // Masking must come before the white space goes: the masker needs line ends to see where a
  // comment stops. With "# x" and its line break joined to the next line, the rest of the query
  // would count as comment and keep its strings.
  if (const std::string* q = OperationQuery(context))
    logging::Warnf("API call error '{}' error: {}", removeWhitespace(MaskStringValues(*q)),
                   error.message);
  else
    logging::Warnf("API call without operation context, error: {}", error.message);
  graphql::Json out = error.ToJson();
  userauthorization::ForbiddenError holder("");
  if (const auto* f = Forbidden(error, holder)) {
    // The client gets the permission text itself, and any extensions already in the error are
    // replaced.
    out["message"] = f->what();
    out["extensions"] = graphql::Json{{"status", 403}, {"code", "FORBIDDEN"}};
  }
  return out;
}

std::shared_ptr<graphql::Service> NewGQLServer(std::shared_ptr<const graphql::Schema> schema,
                                               const EndpointOptions& options) {
  graphql::ServiceOptions o;
  o.queryCacheSize = 1000;
  o.persistedQueryCacheSize = 100;
  o.errorPresenter = errorPresenter;
  o.maxFields = options.maxFields;
  o.maxAnswerBytes = options.maxAnswerBytes;
  o.maxAnswerTime = options.maxAnswerTime;
  o.returnFreedMemory = [] { utils::ReturnFreedMemory(); };
  // Counted when the operation runs: the response hook would parse every response again.
  o.onOperation = [metrics = options.metrics,
                   debug = options.debug](const graphql::OperationInfo& op) {
    // The context is const here, but the slot is a pointer, so the text lands in the string that
    // the presenter's context shares.
    if (const Context* c = AsContext(op.context)) {
      if (auto it = c->find(kOperationSlot); it != c->end())
        if (const auto* slot = std::any_cast<OperationSlot>(&it->second); slot && *slot)
          **slot = op.query;
    }
    if (debug) logging::Infof("GQL: {} {}", op.operationName, MaskStringValues(op.query));
    if (metrics && !op.operationName.empty()) metrics->logGQLMetric(op.operationName);
  };
  return std::make_shared<graphql::Service>(std::move(schema), std::move(o));
}

http::Handler NewQueryRoute(std::shared_ptr<const graphql::Service> service,
                            const EndpointOptions& options) {
  graphql::server::HandlerOptions ho;
  ho.context = [](const http::Request& req) -> std::any {
    Context c = req.context;
    // Each HTTP request gets its own string, so concurrent requests do not mix texts. A WebSocket
    // can carry many operations and gets no slot here.
    if (!req.IsWebSocketUpgrade()) c[kOperationSlot] = std::make_shared<std::string>();
    return c;
  };
  // Parsed once, when the route is built. Without a usable certificate the route still serves
  // HTTP, while each WebSocket init is refused.
  auto ca = userauthorization::CACertificate::FromPEM(options.orgCaCertPem);
  ho.ws.keepAlive = std::chrono::seconds(10);
  ho.ws.initTimeout = options.wsInitTimeout;
  ho.ws.maxInitMessageBytes = options.wsMaxInitBytes;
  ho.ws.init = [ca, org = options.orgID, activity = options.activity](
                   const graphql::Json& payload,
                   const std::any& requestContext) -> tl::expected<std::any, std::string> {
    const Context* rc = AsContext(requestContext);
    Context base = rc ? *rc : Context{};
    if (!ca)
      return tl::unexpected(
          std::string("failed to validate init payload x-tarn-user-permission token for "
                      "subscription: no CA certificate"));
    auto ctx = userauthorization::AuthorizeWebsocketConnection(base, payload, org, *ca);
    if (!ctx) return tl::unexpected(ctx.error().Message());
    // The connection is reported only after its token was accepted, and before ctx is moved out
    // below.
    if (activity)
      activity->WebsocketRequest(userauthorization::ConnectionDone(*ctx),
                                 userauthorization::UserIDFromContext(*ctx).value_or(""));
    return std::any(std::move(*ctx));
  };
  return middleware::MaxPostBodySizeAllowed(
      graphql::server::NewHandler(std::move(service), std::move(ho)));
}

}  // namespace devicemanagement
