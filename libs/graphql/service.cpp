/*
 * Turns GraphQL requests into answers, either as JSON values or as ready response text. A request
 * first has its query text found, directly or by persisted hash; the text is then parsed and
 * validated through a cache, and the chosen operation is executed or subscribed. Errors found on
 * the way become a response body instead of an exception. The query cache, the persisted query
 * store and the root field helpers are shared by all requests of one service. Subscription
 * callbacks hold a plain pointer to the service, so it must outlive them.
 */
#include "graphql/service.h"

#include <fmt/format.h>
#include <malloc.h>
#include <openssl/evp.h>

#include "base/utils/pool.h"
#include "graphql/validation.h"

namespace graphql {

// Gives 64 lower-case hex digits. ResolveQuery compares them as text, so a client's hash in upper
// case does not match.
std::string Sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

namespace {
// Brackets outside strings; exact for every prefix the parser accepts, so a text it would
// build deeper than maxDepth is always caught.
bool NestedDeeper(std::string_view text, size_t maxDepth) {
  // For example, {"a":[1]} reaches depth 2: it passes with maxDepth 2 and is rejected at the "["
  // with maxDepth 1.
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the character after a backslash, so an escaped quote does not end the string and
      // brackets after it are not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      // Returns at the first bracket that goes too deep, without reading the rest.
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard keeps a stray closing bracket from wrapping the unsigned depth to a huge value.
      // Such text is left for the parser to refuse.
      --depth;
    }
  }
  return false;
}
}  // namespace

tl::expected<Json, std::string> ParsePeerJson(std::string_view text, size_t maxDepth) {
  // Runs before the parser, so that no value deeper than the limit is ever built.
  if (NestedDeeper(text, maxDepth))
    return tl::unexpected(fmt::format("nested deeper than {} levels", maxDepth));
  Json j = Json::parse(text, nullptr, false);
  // The parser was told not to throw, so bad syntax arrives as a discarded value. The empty
  // message tells callers it was a syntax error and not the depth limit.
  if (j.is_discarded()) return tl::unexpected(std::string());
  return j;
}

tl::expected<Request, std::string> Request::FromJson(const Json& body) {
  if (!body.is_object()) return tl::unexpected(std::string("request body must be a JSON object"));
  Request r;
  // A missing key and an explicit null both leave the default. False means only that the value has
  // the wrong type.
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("query", r.query)) return tl::unexpected(std::string("query must be a string"));
  if (!str("operationName", r.operationName))
    return tl::unexpected(std::string("operationName must be a string"));
  auto obj = [&](const char* key, Json& out) -> bool {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    out = *it;
    return true;
  };
  if (!obj("variables", r.variables))
    return tl::unexpected(std::string("variables must be an object"));
  if (!obj("extensions", r.extensions))
    return tl::unexpected(std::string("extensions must be an object"));
  return r;
}

namespace {
// The helpers of a service's root fields: a few workers, and a short queue so that a busy
// pool refuses (the request's thread then does the work) instead of piling up jobs.
class RootFieldPool : public RootFieldRunner {
 public:
  explicit RootFieldPool(size_t threads)
      : helpers_(threads),
        pool_({.threads = threads, .name = "graphql-root-fields", .queueCapacity = threads * 4}) {}
  size_t Helpers() const override { return helpers_; }
  // Passes on whether the pool took the job. On false the job has not run and the caller must do
  // the work.
  bool Run(std::function<void()> job) override {
    return pool_.Submit([job = std::move(job)](std::stop_token) { job(); });
  }

 private:
  const size_t helpers_;
  utils::WorkerPool pool_;
};
}  // namespace

// The parameter has been moved from by the time the caches are made, so they read their sizes from
// options_. That needs options_ to be declared before them in the class.
Service::Service(std::shared_ptr<const Schema> schema, ServiceOptions options)
    : schema_(std::move(schema)),
      options_(std::move(options)),
      cache_(options_.queryCacheSize),
      persisted_(options_.persistedQueryCacheSize) {
  // Without helpers the pointer stays null, and ExecutionFor passes that null on to the executor.
  if (options_.parallelRootFields && options_.rootFieldThreads > 0)
    rootFields_ = std::make_shared<RootFieldPool>(options_.rootFieldThreads);
}

namespace {
Error Plain(std::string message, Json extensions = nullptr) {
  Error e;
  e.message = std::move(message);
  e.extensions = std::move(extensions);
  return e;
}
}  // namespace

// The returned pointer refers to r.query or to stored, so both must live as long as it is used.
// With a persisted query, a client first sends the hash alone; if told it is not found, it sends
// hash and text together, and later the hash alone is enough while the entry stays cached.
tl::expected<const std::string*, std::vector<Error>> Service::ResolveQuery(
    const Request& r, std::string& stored) const {
  const Json* pq = nullptr;
  if (r.extensions.is_object()) {
    auto it = r.extensions.find("persistedQuery");
    // An explicit null counts as no persisted query, so the plain query text is used.
    if (it != r.extensions.end() && !it->is_null()) pq = &*it;
  }
  if (!pq) {
    if (r.query.empty()) return tl::unexpected(std::vector<Error>{Plain("no operation provided")});
    return &r.query;
  }
  auto hashIt = pq->find("sha256Hash");  // end() unless an object
  if (hashIt == pq->end() || !hashIt->is_string())
    return tl::unexpected(std::vector<Error>{Plain("invalid APQ extension data")});
  auto ver = pq->find("version");
  // The type is checked before the value is read. A version written as 1.0 is not an integer in
  // JSON terms here and is refused.
  if (ver == pq->end() || !ver->is_number_integer() || ver->get<int64_t>() != 1)
    return tl::unexpected(std::vector<Error>{Plain("unsupported APQ version")});
  const auto& hash = hashIt->get_ref<const std::string&>();
  if (r.query.empty()) {
    if (auto q = persisted_.Get(hash)) {
      stored = std::move(*q);
      return &stored;
    }
    return tl::unexpected(std::vector<Error>{
        Plain("PersistedQueryNotFound", Json{{"code", "PERSISTED_QUERY_NOT_FOUND"}})});
  }
  // Checked before storing, so an entry's key is always the hash of its own text.
  if (Sha256Hex(r.query) != hash)
    return tl::unexpected(std::vector<Error>{Plain("provided APQ hash does not match query")});
  persisted_.Put(hash, r.query);
  return &r.query;
}

// The key is the exact query text, so a change in spacing alone makes a new entry. Threads that
// miss on the same text at once each prepare it, which costs time but gives equal results.
std::shared_ptr<const Service::Prepared> Service::Prepare(const std::string& query) const {
  if (auto hit = cache_.Get(query)) return std::move(*hit);
  auto p = std::make_shared<Prepared>();
  auto doc = Parse(query, options_.parse);
  if (!doc) {
    p->errors.push_back(doc.error());
    return p;  // syntax errors are cheap to find again; not cached
  }
  p->document = *doc;
  // Validation errors are kept with the document and cached too, so a repeated invalid query is
  // not validated again. Callers must check errors before using the document.
  p->errors = Validate(*schema_, **doc, options_.validation);
  cache_.Put(query, p);
  return p;
}

// The presenter, when set, replaces the default form of each error and is given the request's
// context.
Json Service::Present(const std::vector<Error>& errors, const std::any& ctx) const {
  Json out = Json::array();
  for (const auto& e : errors)
    out.push_back(options_.errorPresenter ? options_.errorPresenter(e, ctx) : e.ToJson());
  return out;
}

Json Service::Response(ExecutionResult&& r, const std::any& ctx) const {
  Json out = Json::object();
  if (!r.errors.empty()) out["errors"] = Present(r.errors, ctx);
  // Goes by hasData and not by the value: data that is null is still written, while a request that
  // never ran has no data key.
  if (r.hasData) out["data"] = std::move(r.data);
  return out;
}

ExecutionRequest Service::ExecutionFor(const Request& request,
                                       std::shared_ptr<const ast::Document> document,
                                       std::string_view query, const std::any& context) const {
  ExecutionRequest er;
  er.schema = schema_.get();
  er.document = std::move(document);
  er.operationName = request.operationName;
  er.variables = request.variables;
  // Only the address is kept, so the context must stay alive while the executor uses it.
  er.context = &context;
  er.query = query;
  er.rootFieldRunner = rootFields_.get();
  er.maxFragmentDepth = options_.validation.maxFragmentDepth;
  er.maxVariableErrors = options_.maxVariableErrors;
  er.maxFields = options_.maxFields;
  er.maxAnswerBytes = options_.maxAnswerBytes;
  er.maxAnswerTime = options_.maxAnswerTime;
  er.clock = options_.answerClock;
  return er;
}

Json Service::Execute(const Request& request, const std::any& context) const {
  return Serve(request, context).body;
}

namespace {
// The response's opening when it holds data only: the executor writes it ahead of the data.
constexpr std::string_view kDataLead = "{\"data\":";
// A guess past the last answer's length leaves room for a slightly longer one.
size_t ReserveFor(size_t lastSize) { return lastSize ? lastSize + lastSize / 16 + 64 : 0; }

// The allocator keeps what a large answer freed (its arenas, and a raised mmap threshold):
// give it back after one.
class TrimAfter {
 public:
  // The decision is taken here, before the result is moved into the answer; afterwards its text
  // would look empty. The function is held by reference and must outlive this object.
  TrimAfter(const ExecutionResult& r, size_t threshold, const std::function<void()>& give_back)
      : trim_(r.limitExceeded || r.dataText.size() > threshold), return_(give_back) {}
  // Work happens at the end of the caller's scope, after the answer has been built or the event
  // handed on.
  ~TrimAfter() {
    if (!trim_) return;
    if (return_) {
      return_();
    } else {
      // Asks the C library to return its free memory to the system.
      malloc_trim(0);
    }
  }

 private:
  bool trim_;
  const std::function<void()>& return_;
};
}  // namespace

std::string Service::ResponseText(ExecutionResult&& r, const std::any& ctx,
                                  std::string_view lead) const {
  // The executor has already written the opening, so for {"data":{"hello":"world"} only the last
  // brace is missing. The text is moved and not copied, which matters for large answers.
  if (!lead.empty() && r.hasData && r.errors.empty()) {
    std::string out = std::move(r.dataText);
    out += '}';
    return out;
  }
  // The errors must come first, so the opening already written is cut off and the response is put
  // together anew. The min covers a text shorter than the lead, on which substr would throw.
  const std::string_view data =
      std::string_view(r.dataText).substr(std::min(lead.size(), r.dataText.size()));
  std::string errors;
  // Invalid UTF-8 in a message is replaced, as dump would otherwise throw.
  if (!r.errors.empty())
    errors = Present(r.errors, ctx).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  // The fixed parts take at most 19 characters: two braces, a comma, and the two keys with their
  // quotes and colons.
  out.reserve(errors.size() + data.size() + 20);
  out += '{';
  if (!r.errors.empty()) out += "\"errors\":" + errors;
  if (r.hasData) {
    if (!r.errors.empty()) out += ',';
    out += "\"data\":";
    out += data;
  }
  out += '}';
  return out;
}

// The common path behind Serve and ServeText; the text flag decides which member of the result is
// filled. Requests refused before execution reach neither the onOperation nor the onResponse hook.
Service::Served Service::ServeImpl(const Request& request, const std::any& context,
                                   bool queriesOnly, bool text) const {
  auto refused = [&](Json body, Outcome outcome) {
    Served s{std::move(body), {}, outcome};
    if (text) s.text = s.body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return s;
  };
  // Declared out here because the query pointer may refer to it until the end of the call.
  std::string stored;
  auto query = ResolveQuery(request, stored);
  if (!query)
    return refused(Json{{"errors", Present(query.error(), context)}}, Outcome::kRequestError);
  auto p = Prepare(**query);
  if (!p->errors.empty())
    return refused(Json{{"errors", Present(p->errors, context)}}, Outcome::kRequestError);
  auto op = SelectOperation(*p->document, request.operationName);
  // Checked before execution, so a mutation sent by GET has no effect. A failed selection is
  // passed over here and handled below.
  if (queriesOnly && op && (*op)->operation != ast::OperationType::Query)
    return refused(
        Json{{"errors", Present({Plain("GET requests only allow query operations")}, context)}},
        Outcome::kNotAllowed);
  ExecutionRequest er = ExecutionFor(request, p->document, **query, context);
  er.textOutput = text;
  if (text) {
    er.textLead = kDataLead;
    // Starts from the size of this query's last answer: 16000 bytes reserve 16000 + 1000 + 64 =
    // 17064. The first time there is no size, and nothing is reserved.
    er.textReserve = ReserveFor(p->textSize.load(std::memory_order_relaxed));
  }
  auto respond = [&](ExecutionResult&& res, Outcome outcome) {
    Served s;
    s.outcome = outcome;
    if (text) {
      s.text = ResponseText(std::move(res), context, er.textLead);
      // Relaxed order is enough, since the size is only a hint: a value from another thread's
      // answer can at worst make the next guess a poor one.
      p->textSize.store(s.text.size(), std::memory_order_relaxed);
    } else {
      s.body = Response(std::move(res), context);
    }
    return s;
  };
  // No operation could be chosen, so the executor is run to produce the error response. The hooks
  // are skipped because there is no operation to describe.
  if (!op) return respond(graphql::Execute(er), Outcome::kRequestError);
  OperationInfo info{(*op)->name, **query, (*op)->operation, context};
  if (options_.onOperation) options_.onOperation(info);
  ExecutionResult res = graphql::Execute(er);
  // Must stand before respond, which moves the result's text away.
  TrimAfter trim(res, options_.trimAfterBytes, options_.returnFreedMemory);
  // An answer with both data and errors still counts as executed.
  Outcome outcome = res.hasData ? Outcome::kExecuted : Outcome::kRequestError;
  Served s = respond(std::move(res), outcome);
  // In text mode the answer is parsed back for the hook, a cost paid only when the hook is set.
  if (options_.onResponse) options_.onResponse(info, text ? Json::parse(s.text) : s.body);
  return s;
}

Service::Answer Service::Serve(const Request& request, const std::any& context,
                               bool queriesOnly) const {
  Served s = ServeImpl(request, context, queriesOnly, false);
  return {std::move(s.body), s.outcome};
}

Service::TextAnswer Service::ServeText(const Request& request, const std::any& context,
                                       bool queriesOnly) const {
  Served s = ServeImpl(request, context, queriesOnly, true);
  return {std::move(s.text), s.outcome};
}

// Failures before the first event are returned in errors and no callback is called for them by
// this function. Later events and the end of the stream arrive through the callbacks, possibly
// long after this call.
Service::Stream Service::SubscribeImpl(
    const Request& request, const std::any& context, bool text,
    std::function<void(ExecutionResult&&, const std::any&)> onNext,
    std::function<void(const std::string&, const std::any&)> onDone) const {
  Stream out;
  std::string stored;
  auto query = ResolveQuery(request, stored);
  if (!query) {
    out.errors = Present(query.error(), context);
    return out;
  }
  auto p = Prepare(**query);
  if (!p->errors.empty()) {
    out.errors = Present(p->errors, context);
    return out;
  }
  ExecutionRequest er = ExecutionFor(request, p->document, **query, context);
  er.textOutput = text;
  // The hook runs before subscribing, so it also sees operations that then fail to start. A failed
  // selection is left for Subscribe to report.
  if (auto op = SelectOperation(*p->document, request.operationName); op && options_.onOperation)
    options_.onOperation(OperationInfo{(*op)->name, **query, (*op)->operation, context});
  // The presenter needs the context after this call returns.
  auto ctx = std::make_shared<std::any>(context);
  auto res = graphql::Subscribe(
      er,
      [ctx, onNext, trimAfter = options_.trimAfterBytes,
       giveBack = options_.returnFreedMemory](ExecutionResult r) {
        // Made before the result is moved on, so that it sees the event's size; the memory is
        // given back once onNext has returned.
        TrimAfter trim(r, trimAfter, giveBack);
        onNext(std::move(r), *ctx);
      },
      [ctx, onDone](std::string error) { onDone(error, *ctx); });
  // The caller gets either errors or a subscription, never both from here.
  if (res.failed) {
    out.errors = Present(res.failed->errors, context);
    return out;
  }
  out.subscription = res.subscription;
  return out;
}

Service::Stream Service::Subscribe(const Request& request, const std::any& context,
                                   std::function<void(Json)> onNext,
                                   std::function<void()> onDone) const {
  return SubscribeImpl(
      request, context, false,
      [this, onNext](ExecutionResult&& r, const std::any& ctx) {
        onNext(Response(std::move(r), ctx));
      },
      [this, onNext, onDone](const std::string& error, const std::any& ctx) {
        // A stream that ends with an error sends it as one last response, and then onDone follows
        // as after a normal end. An empty string means there was no error.
        if (!error.empty()) onNext(Json{{"errors", Present({Plain(error)}, ctx)}});
        onDone();
      });
}

Service::Stream Service::SubscribeText(const Request& request, const std::any& context,
                                       std::function<void(std::string)> onNext,
                                       std::function<void()> onDone) const {
  return SubscribeImpl(
      request, context, true,
      [this, onNext](ExecutionResult&& r, const std::any& ctx) {
        // No lead was set for subscriptions, so the executor's text is the data alone and
        // ResponseText writes the whole envelope around it.
        onNext(ResponseText(std::move(r), ctx));
      },
      [this, onNext, onDone](const std::string& error, const std::any& ctx) {
        if (!error.empty())
          onNext(Json{{"errors", Present({Plain(error)}, ctx)}}.dump(
              -1, ' ', false, Json::error_handler_t::replace));
        onDone();
      });
}

}  // namespace graphql
