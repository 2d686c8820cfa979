// Parse, validate and execute of a representative query against a schema of 200+ types
// (workload/, made by make_workload.js), with and without the parsed-query cache. bench.js
// runs the same workload with the reference implementation.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "graphql/service.h"
#include "graphql/validation.h"
#include "profiling/cpu.h"
#include "profiling/heap.h"

namespace {

// The directory is fixed at compile time by the macro. A file that cannot be opened yields an
// empty string and no error here, so the problem shows up only where the text is parsed.
std::string Read(const std::string& name) {
  std::ifstream in(std::string(GRAPHQL_BENCH_WORKLOAD) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Workload {
  std::shared_ptr<graphql::Schema> schema;
  graphql::Request request;
  std::shared_ptr<const graphql::Json> data;
};

// Loads the workload on the first call and then hands out the same object, so the benchmarks share
// one schema, request and data set. A schema that does not parse throws here.
const Workload& Get() {
  static const Workload w = [] {
    Workload w;
    auto s = graphql::Schema::FromSDL(Read("schema.graphql"));
    if (!s) throw std::runtime_error(s.error().front().message);
    w.schema = *s;
    w.data = std::make_shared<const graphql::Json>(graphql::Json::parse(Read("data.json")));
    // The resolvers capture this pointer by value and not the local w. The data then lives as long
    // as the schema that holds them, and Borrow receives the owner along with the address inside
    // it.
    auto data = w.data;
    w.schema->SetResolver("Query", "items", [data](const graphql::ResolveParams&) {
      return graphql::Value::Borrow(data, &(*data)["items"]);
    });
    w.schema->SetResolver("Query", "node", [data](const graphql::ResolveParams&) {
      return graphql::Value::Borrow(data, &(*data)["node"]);
    });
    w.schema->SetResolver("Query", "search", [data](const graphql::ResolveParams&) {
      return graphql::Value::Borrow(data, &(*data)["search"]);
    });
    w.request.query = Read("query.graphql");
    w.request.variables = graphql::Json::parse(Read("variables.json"));
    return w;
  }();
  return w;
}

// Builds a new service for each call, so no cached query is carried over from another benchmark.
void Run(benchmark::State& state, size_t cacheSize) {
  const Workload& w = Get();
  graphql::ServiceOptions o;
  o.queryCacheSize = cacheSize;
  // Set the same way in each benchmark here that creates a service, which keeps their times
  // comparable.
  o.parallelRootFields = false;
  graphql::Service svc(w.schema, o);
  std::any ctx;
  // An untimed first run that rules out timing an error response. With a cache it also leaves the
  // parsed query there for the timed runs.
  auto check = svc.Execute(w.request, ctx);
  if (check.contains("errors")) {
    state.SkipWithError(check["errors"].dump().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(svc.Execute(w.request, ctx));
}

// A cache size of 0 against 1000 is the only difference between these two, so the gap between
// their times is what the cache saves.
void BM_ParseValidateExecute(benchmark::State& state) { Run(state, 0); }
void BM_CachedExecute(benchmark::State& state) { Run(state, 1000); }

// The same while the processor profiler samples the process (100 Hz).
void BM_CachedExecuteCPUProfiled(benchmark::State& state) {
  if (auto st = profiling::StartCPUProfile(); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  // Comes back normally even when the run was skipped, so the profiler is stopped in either case.
  Run(state, 1000);
  (void)profiling::StopCPUProfile();
}

// The same without heap sampling: the replaced operators only look at the rate.
void BM_CachedExecuteNoHeapSampling(benchmark::State& state) {
  // The rate is process-wide, so it is put back afterwards; otherwise the benchmarks that follow
  // would run without sampling too.
  const auto rate = profiling::HeapSampleRate();
  profiling::SetHeapSampleRate(0);
  Run(state, 1000);
  profiling::SetHeapSampleRate(rate);
}

// Calls the parser and validator directly, without service, cache or execution. The result is
// dereferenced unchecked and so relies on the workload's query being valid.
void BM_ParseValidate(benchmark::State& state) {
  const Workload& w = Get();
  for (auto _ : state) {
    auto doc = graphql::Parse(w.request.query);
    benchmark::DoNotOptimize(graphql::Validate(*w.schema, **doc));
  }
}

void BM_CachedExecuteSerialized(benchmark::State& state) {
  const Workload& w = Get();
  graphql::ServiceOptions o;
  o.parallelRootFields = false;
  graphql::Service svc(w.schema, o);
  std::any ctx;
  // dump() is inside the timed expression, so compared with BM_CachedExecute this adds the cost of
  // turning the response tree into text.
  for (auto _ : state) benchmark::DoNotOptimize(svc.Execute(w.request, ctx).dump());
}

// The response as the HTTP transport sends it: written once as text.
void BM_CachedExecuteText(benchmark::State& state) {
  const Workload& w = Get();
  graphql::ServiceOptions o;
  o.parallelRootFields = false;
  graphql::Service svc(w.schema, o);
  std::any ctx;
  // ServeText gives the finished body itself, so no dump() follows; the comparison is with
  // BM_CachedExecuteSerialized, which builds the tree first.
  for (auto _ : state) benchmark::DoNotOptimize(svc.ServeText(w.request, ctx).body);
}

BENCHMARK(BM_ParseValidateExecute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedExecute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedExecuteCPUProfiled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedExecuteNoHeapSampling)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseValidate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedExecuteSerialized)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedExecuteText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
