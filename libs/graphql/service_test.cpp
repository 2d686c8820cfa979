/*
 * Exercises Service end to end: a test builds a schema from SDL text, attaches resolvers where it
 * needs values, wraps the schema in a Service and checks the response JSON that Execute or
 * Subscribe hands back. Resolvers write what they observed into locals captured by reference,
 * which the test reads once the call has returned. Tests of cache order and streams depend on the
 * exact sequence of calls, because each request changes what the next one finds. The concurrency
 * tests hold resolvers inside their bodies so that overlap can be measured instead of hoped for.
 */
#include "graphql/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/gate/gate.h"

namespace graphql {
namespace {

// A type of its own, so that an error presenter can tell a refused permission from other
// exceptions by catching it.
class Forbidden : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller's context in these tests. It travels inside a std::any, so a hook must cast back to
// exactly this type.
struct Ctx {
  std::string user;
};

// Each call builds a new schema, so resolvers and hooks set by one test cannot reach another. SDL
// that does not parse throws its first error message, which fails the test at once.
std::shared_ptr<Schema> TestSchema() {
  auto s = Schema::FromSDL(R"(
    directive @permissions(operations: [Op!]!) on FIELD_DEFINITION
    enum Op { admin viewer }
    type Query {
      a: Int
      b: String
      slow(n: Int!): Int
      secret: String @permissions(operations: [admin])
      item: Item
      who: String
    }
    type Item { id: ID! name: String sub: Item }
    type Mutation { push(v: Int!): [Int!]! }
    type Subscription { ticks(count: Int!): Int! }
  )");
  if (!s) throw std::runtime_error(s.error().front().message);
  return *s;
}

// The variable error limit is a setting: the errors up to it, then one saying it was hit.
TEST(Service, VariableErrorLimit) {
  ServiceOptions o;
  o.maxVariableErrors = 2;
  Service svc(TestSchema(), o);
  std::any ctx;
  Request r;
  r.query = "query ($a: Int!, $b: Int!, $c: Int!) { x: slow(n: $a) y: slow(n: $b) z: slow(n: $c) }";
  // Two of the three Int variables hold strings, which meets the limit of 2 without passing it.
  // Turning c into a string as well makes the third error the one that is replaced by the limit
  // message.
  r.variables = Json{{"a", "x"}, {"b", "y"}, {"c", 1}};
  Json got = svc.Execute(r, ctx);
  ASSERT_EQ(got["errors"].size(), 2u) << got.dump();  // at the limit: nothing more
  r.variables["c"] = "z";
  got = svc.Execute(r, ctx);
  ASSERT_EQ(got["errors"].size(), 3u) << got.dump();
  EXPECT_EQ(
      got["errors"][2],
      (Json{{"message",
             "Too many errors processing variables, error limit reached. Execution aborted."}}));
  // Variable errors stop the operation before it runs, so the key is missing altogether rather
  // than null.
  EXPECT_FALSE(got.contains("data"));
}

TEST(Service, PersistedQueries) {
  Service svc(TestSchema());
  std::any ctx;
  const std::string q = "{ __typename }";
  const std::string hash = Sha256Hex(q);
  // Carries the hash and no query text, so it can be answered only from the persisted cache. The
  // first try must come before the registration below, while the hash is still unknown.
  Request byHash;
  byHash.extensions = Json{{"persistedQuery", {{"version", 1}, {"sha256Hash", hash}}}};
  Json r = svc.Execute(byHash, ctx);
  EXPECT_EQ(r["errors"][0]["message"], "PersistedQueryNotFound");
  EXPECT_EQ(r["errors"][0]["extensions"]["code"], "PERSISTED_QUERY_NOT_FOUND");

  Request wrong = byHash;
  wrong.query = "{ a }";
  r = svc.Execute(wrong, ctx);
  EXPECT_EQ(r["errors"][0]["message"], "provided APQ hash does not match query");

  // Text and matching hash together store the query; the same hash-only request that failed above
  // then succeeds.
  Request reg = byHash;
  reg.query = q;
  EXPECT_EQ(svc.Execute(reg, ctx), (Json{{"data", {{"__typename", "Query"}}}}));
  EXPECT_EQ(svc.Execute(byHash, ctx), (Json{{"data", {{"__typename", "Query"}}}}));

  Request badVersion = byHash;
  badVersion.extensions["persistedQuery"]["version"] = 2;
  EXPECT_EQ(svc.Execute(badVersion, ctx)["errors"][0]["message"], "unsupported APQ version");
}

TEST(Service, PersistedQueryCacheEvictsLeastRecentlyUsed) {
  ServiceOptions o;
  o.persistedQueryCacheSize = 2;
  Service svc(TestSchema(), o);
  std::any ctx;
  // Sends text and hash, which registers the query, while byHash sends the hash alone and reports
  // whether it was found. A successful lookup also counts as a use, so the order of the checks
  // below is part of the test.
  auto reg = [&](const std::string& q) {
    Request r;
    r.query = q;
    r.extensions = Json{{"persistedQuery", {{"version", 1}, {"sha256Hash", Sha256Hex(q)}}}};
    return svc.Execute(r, ctx);
  };
  auto byHash = [&](const std::string& q) {
    Request r;
    r.extensions = Json{{"persistedQuery", {{"version", 1}, {"sha256Hash", Sha256Hex(q)}}}};
    return svc.Execute(r, ctx).contains("data");
  };
  reg("{ a }");
  reg("{ b }");
  EXPECT_TRUE(byHash("{ a }"));  // a is now the most recent
  reg("{ a b }");                // evicts b
  EXPECT_TRUE(byHash("{ a }"));
  EXPECT_FALSE(byHash("{ b }"));
  EXPECT_TRUE(byHash("{ a b }"));
}

TEST(Service, QueryCacheHoldsParsedAndValidatedDocuments) {
  ServiceOptions o;
  o.queryCacheSize = 2;
  Service svc(TestSchema(), o);
  std::any ctx;
  Request r;
  r.query = "{ a }";
  svc.Execute(r, ctx);
  svc.Execute(r, ctx);
  EXPECT_EQ(svc.CachedDocuments(), 1u);
  // A document that fails validation takes a cache slot too, so this is the second entry.
  r.query = "{ nope }";
  Json bad = svc.Execute(r, ctx);
  EXPECT_EQ(bad["errors"][0]["message"], "Cannot query field \"nope\" on type \"Query\".");
  EXPECT_EQ(svc.Execute(r, ctx), bad);  // cached validation errors answer the same
  r.query = "{ b }";
  svc.Execute(r, ctx);
  // Three documents have been cached by now; the count stays at the capacity of 2 because one was
  // evicted.
  EXPECT_EQ(svc.CachedDocuments(), 2u);
  r.query = "{ a ";  // syntax errors are not cached
  EXPECT_EQ(svc.Execute(r, ctx)["errors"][0]["message"],
            "Syntax Error: Expected Name, found <EOF>.");
  EXPECT_EQ(svc.CachedDocuments(), 2u);
}

TEST(Service, DirectiveHookAndErrorPresenter) {
  auto schema = TestSchema();
  schema->SetResolver("Query", "secret", [](const ResolveParams&) { return Value("s"); });
  schema->SetResolver("Query", "a", [](const ResolveParams&) { return Value(1); });
  // The hook runs for the annotated field and refuses by throwing, which becomes an error on that
  // field alone: a still answers 1 while secret is null. The enum argument arrives as its name,
  // hence the comparison with a string.
  schema->SetFieldDirectiveHook("permissions", [](const Json& args, const ResolveParams& p) {
    const auto& ctx = std::any_cast<const Ctx&>(p.context);
    if (ctx.user != "root" && args["operations"][0] == "admin")
      throw Forbidden("Insufficient privileges");
  });
  ServiceOptions o;
  o.errorPresenter = [](const Error& e, const std::any&) {
    Json j = e.ToJson();
    try {
      // Rethrowing is how the presenter gets back the exception's type. The null check is needed
      // because std::rethrow_exception requires a non-null pointer, and the catch-all keeps other
      // exceptions from leaving the presenter, so they retain the default JSON.
      if (e.cause) std::rethrow_exception(e.cause);
    } catch (const Forbidden&) {
      j["extensions"] = Json{{"status", 403}, {"code", "FORBIDDEN"}};
    } catch (...) {
    }
    return j;
  };
  Service svc(schema, o);
  Request r;
  r.query = "{ a secret }";
  Json resp = svc.Execute(r, std::any(Ctx{"guest"}));
  EXPECT_EQ(resp["data"], (Json{{"a", 1}, {"secret", nullptr}}));
  EXPECT_EQ(resp["errors"][0]["message"], "Insufficient privileges");
  EXPECT_EQ(resp["errors"][0]["path"], Json::array({"secret"}));
  EXPECT_EQ(resp["errors"][0]["extensions"], (Json{{"status", 403}, {"code", "FORBIDDEN"}}));
  // In sorted order "data" would come first, so this also relies on Json keeping insertion order.
  EXPECT_EQ(resp.begin().key(), "errors");  // errors before data
  EXPECT_EQ(svc.Execute(r, std::any(Ctx{"root"}))["data"]["secret"], "s");
}

TEST(Service, ResolverSeesSelectionAndRequest) {
  auto schema = TestSchema();
  std::vector<std::string> collected;
  std::string written, opName, query;
  // Compares two views of one selection. CollectSubfields applies fragments and conditions: F
  // contributes x and sub, and name is dropped because $no is false. SelectionSet gives the
  // selections as written, with the spread and the skipped field still there.
  schema->SetResolver("Query", "item", [&](const ResolveParams& p) {
    for (const auto& [key, nodes] : p.info.CollectSubfields()) collected.emplace_back(key);
    for (const auto& sel : p.info.SelectionSet().selections)
      written += (sel.kind == ast::Selection::Kind::Field ? sel.name : "..." + sel.name) + " ";
    opName = std::string(p.info.operationName);
    query = std::string(p.info.query);
    // There is no sub key in this value, so the nullable sub field answers null.
    return Value(Json{{"id", "1"}, {"name", "n"}});
  });
  Service svc(schema);
  Request r;
  r.query =
      "query Op($no: Boolean!) { item { id ...F name @include(if: $no) } } fragment F on Item { x: "
      "name sub { id } }";
  r.operationName = "Op";
  r.variables = Json{{"no", false}};
  Json resp = svc.Execute(r, std::any());
  EXPECT_EQ(resp["data"]["item"], (Json{{"id", "1"}, {"x", "n"}, {"sub", nullptr}}));
  EXPECT_EQ(collected, (std::vector<std::string>{"id", "x", "sub"}));
  EXPECT_EQ(written, "id ...F name ");
  EXPECT_EQ(opName, "Op");
  EXPECT_EQ(query, r.query);
}

TEST(Service, ParallelRootFieldsKeepOrderAndMutationsRunSerially) {
  auto schema = TestSchema();
  // Each field stays until a second one runs beside it; fields resolved one after the other
  // would wait out the bound, the first of them only.
  std::mutex runMu;
  std::condition_variable runCv;
  int running = 0, maxRunning = 0;
  bool gaveUp = false;
  schema->SetResolver("Query", "slow", [&](const ResolveParams& p) {
    {
      std::unique_lock l(runMu);
      maxRunning = std::max(maxRunning, ++running);
      runCv.notify_all();
      // Waiting releases the mutex, which lets a second resolver enter and raise maxRunning. The
      // condition tests maxRunning, which never falls, so a resolver arriving after the overlap
      // passes straight through.
      if (!gaveUp && !runCv.wait_for(l, std::chrono::seconds(30), [&] { return maxRunning > 1; })) {
        gaveUp = true;
      }
      --running;
    }
    // Thrown after the locked block, once running has been lowered. The field is nullable, so s2
    // becomes null beside a single error and its siblings keep their values.
    if (p.args["n"] == 2) throw std::runtime_error("two");
    return Value(p.args["n"]);
  });
  std::vector<int64_t> order;
  std::mutex mu;
  // Each push returns everything pushed so far, so the answers [1], [1,2], [1,2,3] show both the
  // order and that each field finished before the next began.
  schema->SetResolver("Mutation", "push", [&](const ResolveParams& p) {
    std::lock_guard lk(mu);
    order.push_back(p.args["v"].get<int64_t>());
    Json a = Json::array();
    for (auto v : order) a.push_back(v);
    return Value(a);
  });
  Service svc(schema);
  Request r;
  r.query = "{ s3: slow(n: 3) s1: slow(n: 1) s2: slow(n: 2) s4: slow(n: 4) }";
  Json resp = svc.Execute(r, std::any());
  // Comparing the dumped text checks key order: fields follow the query, s3 first, whatever order
  // they finished in.
  EXPECT_EQ(resp["data"].dump(), R"({"s3":3,"s1":1,"s2":null,"s4":4})");
  EXPECT_EQ(resp["errors"].size(), 1u);
  EXPECT_GT(maxRunning, 1);
  r.query = "mutation { a: push(v: 1) b: push(v: 2) c: push(v: 3) }";
  resp = svc.Execute(r, std::any());
  EXPECT_EQ(resp["data"].dump(), R"({"a":[1],"b":[1,2],"c":[1,2,3]})");
}

// Root fields are shared with the service's few helpers, not given a thread each: with two
// helpers at most three resolvers run at once, however many root fields the query has.
TEST(Service, RootFieldsRunOnTheRequestsThreadAndABoundedPool) {
  auto schema = TestSchema();
  testing_support::Gate gate;
  testing_support::OpenAtEnd open{gate};
  std::atomic<int> running{0}, maxRunning{0};
  schema->SetResolver("Query", "slow", [&](const ResolveParams& p) {
    int now = ++running;
    int prev = maxRunning.load();
    // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends when
    // this thread has stored its count or another has stored one at least as high.
    while (now > prev && !maxRunning.compare_exchange_weak(prev, now)) {
    }
    gate.Pass();
    --running;
    return Value(p.args["n"]);
  });
  ServiceOptions o;
  o.rootFieldThreads = 2;
  Service svc(schema, o);
  Request r;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    r.query += fmt::format(" s{}: slow(n: {})", i, i);
    want += fmt::format("{}\"s{}\":{}", i ? "," : "", i, i);
  }
  r.query = "{" + r.query + " }";
  Json resp;
  // Execute blocks while its resolvers are held at the gate, so it needs its own thread; resp may
  // be read only after the join.
  std::thread request([&] { resp = svc.Execute(r, std::any()); });
  ASSERT_TRUE(gate.WaitArrived(3));  // the request's thread and both helpers
  gate.Open();
  request.join();
  EXPECT_EQ(resp["data"].dump(), "{" + want + "}");
  EXPECT_EQ(maxRunning.load(), 3);

  // Off: every root field on the request's thread.
  o.parallelRootFields = false;
  Service serial(schema, o);
  // The second service shares the schema and so the same resolver and counters; without the reset
  // the earlier 3 would remain.
  maxRunning = 0;
  EXPECT_EQ(serial.Execute(r, std::any())["data"].dump(), "{" + want + "}");
  EXPECT_EQ(maxRunning.load(), 1);
}

TEST(Service, SubscriptionStreamsEventsAndCompletes) {
  auto schema = TestSchema();
  std::shared_ptr<ChannelStream> stream;
  schema->SetResolver("Subscription", "ticks", [&](const ResolveParams& p) {
    // The pointer is kept outside the resolver so that the test can push more events later. The
    // values pushed here wait in the stream until the service subscribes to it.
    stream = std::make_shared<ChannelStream>();
    for (int i = 0; i < p.args["count"].get<int>(); ++i) stream->Push(Value(i));
    return Value::Stream(stream);
  });
  Service svc(schema);
  Request r;
  r.query = "subscription { ticks(count: 3) }";
  std::vector<Json> got;
  bool done = false;
  auto s = svc.Subscribe(
      r, std::any(), [&](Json j) { got.push_back(std::move(j)); }, [&] { done = true; });
  ASSERT_FALSE(s.errors);
  // The three waiting events were delivered before Subscribe returned; later pushes are delivered
  // within the Push call, so no waiting is needed.
  EXPECT_EQ(got.size(), 3u);
  stream->Push(Value(7));
  stream->Complete();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], (Json{{"data", {{"ticks", 7}}}}));
  EXPECT_TRUE(done);

  r.query = "subscription { ticks(count: 0) a: ticks(count: 1) }";
  s = svc.Subscribe(
      r, std::any(), [](Json) {}, [] {});
  ASSERT_TRUE(s.errors);
  EXPECT_EQ((*s.errors)[0]["message"],
            "Anonymous Subscription must select only one top level field.");

  // A null condition on the root selection: the subscription does not start.
  r.query = "subscription ($b: Boolean = true) { ticks(count: 1) @include(if: $b) }";
  // An explicit null overrides the default of true, so the condition really is null. Column 66 in
  // the expected error is where $b stands inside @include, counted from 1.
  r.variables = Json{{"b", nullptr}};
  s = svc.Subscribe(
      r, std::any(), [](Json) { ADD_FAILURE(); }, [] {});
  ASSERT_TRUE(s.errors);
  EXPECT_EQ(
      *s.errors,
      Json::parse(R"([{"message": "Argument \"if\" of non-null type \"Boolean!\" must not be null.",
                                       "locations": [{"line": 1, "column": 66}]}])"));
}

TEST(Service, SubscriptionCancelStopsDelivery) {
  auto schema = TestSchema();
  // Created outside the resolver so that the test can push to the stream and ask it whether it was
  // cancelled.
  auto stream = std::make_shared<ChannelStream>();
  schema->SetResolver("Subscription", "ticks",
                      [&](const ResolveParams&) { return Value::Stream(stream); });
  Service svc(schema);
  Request r;
  r.query = "subscription { ticks(count: 1) }";
  int events = 0;
  auto s = svc.Subscribe(
      r, std::any(), [&](Json) { ++events; }, [] {});
  stream->Push(Value(1));
  s.subscription->Cancel();
  // Pushed after the cancel, so it must not be counted. Cancelling also reaches the source stream,
  // which lets a producer notice and stop.
  stream->Push(Value(2));
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(stream->Cancelled());
}

TEST(Service, RequestFromJson) {
  // A null operationName is accepted like a missing one, while a query that is no string,
  // variables that are no object and a body that is an array are refused.
  auto r = Request::FromJson(
      Json{{"query", "{ a }"}, {"operationName", nullptr}, {"variables", {{"x", 1}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->query, "{ a }");
  EXPECT_EQ(r->variables["x"], 1);
  EXPECT_FALSE(Request::FromJson(Json{{"query", 5}}));
  EXPECT_FALSE(Request::FromJson(Json{{"query", "{ a }"}, {"variables", "x"}}));
  EXPECT_FALSE(Request::FromJson(Json::array()));
}

TEST(Service, DeepQueryIsRefused) {
  Service svc(TestSchema());
  std::string q;
  // The braces are never closed and the text has 20000 tokens, over the default token limit too.
  // The depth limit of 128 is passed after a few hundred tokens, so that is the error reported.
  for (int i = 0; i < 10000; ++i) q += "{ item ";
  Request r;
  r.query = q;
  Json resp = svc.Execute(r, std::any());
  EXPECT_NE(resp["errors"][0]["message"].get<std::string>().find("maximum nesting depth"),
            std::string::npos);
}

}  // namespace
}  // namespace graphql
