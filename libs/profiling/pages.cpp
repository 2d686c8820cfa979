/*
 * Serves the process's own profiles and symbol names over HTTP. Pages builds a router whose
 * handlers gather their data anew for each request: the command line from /proc, a processor
 * profile that is started, waited for and stopped within the request, the heap profile, or the
 * function names for given addresses. Profile turns the outcome of a profiler into a download or a
 * 500. The handlers share no state of their own, but the processor profiler serves the whole
 * process, so a second request during a running profile gets an error.
 */
#include "profiling/pages.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "profiling/cpu.h"
#include "profiling/heap.h"
#include "profiling/profile.h"

namespace profiling {

namespace {

http::Response Profile(errors::Result<std::string> p, const char* name) {
  if (!p) return http::Response::Error(500, p.error().Message());
  http::Response r;
  r.headers.Set("Content-Type", "application/octet-stream");
  r.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::move(*p);
  return r;
}

// An unsigned integer, its base from its prefix: "0x1f", "017", "31".
std::uintptr_t ParseAddress(std::string_view w) {
  int base = 10;
  // std::from_chars accepts no "0x", so the prefix is cut off here once it has chosen the base:
  // "0x1f" gives 31 and "017" gives 15. A lone "0" stays decimal.
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    base = 16;
    w.remove_prefix(2);
  } else if (w.size() > 1 && w[0] == '0') {
    base = 8;
    w.remove_prefix(1);
  }
  std::uintptr_t v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v, base);
  // Empty text, trailing characters and overflow all end as 0, which Symbols treats as no address.
  if (ec != std::errc() || end != w.data() + w.size()) return 0;
  return v;
}

http::Response Symbols(http::Request& req) {
  std::string_view words = req.raw_query;
  std::string body;
  if (req.method == "POST") {
    auto b = req.ReadBody();
    if (!b) return http::Response::Error(413);
    // words is only a view, so the body is copied into a string that lives until the parsing is
    // done.
    body = std::string(*b);
    words = body;
  }
  std::vector<std::uintptr_t> addresses;
  while (!words.empty()) {
    auto plus = words.find('+');
    if (auto a = ParseAddress(words.substr(0, plus)); a != 0) addresses.push_back(a);
    // Without a further plus the rest becomes empty and ends the loop.
    words = plus == std::string_view::npos ? std::string_view() : words.substr(plus + 1);
  }
  // A fixed 1, not the number of lines that follow.
  std::string out = "num_symbols: 1\n";
  auto names = SymbolNames(addresses);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!names[i].empty()) out += fmt::format("{:#x} {}\n", addresses[i], names[i]);
  }
  return http::Response::Text(200, std::move(out));
}

// The links are relative: they resolve to the sibling pages because the index is served with a
// trailing slash.
constexpr const char* kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
<a href="cmdline">cmdline</a>: The command line of this program<br>
<a href="heap">heap</a>: A sampled heap profile of the C++ allocations<br>
<a href="profile">profile</a>: A processor profile; the seconds parameter sets its duration (30 s)<br>
<a href="symbol">symbol</a>: The functions at program addresses<br>
<a href="trace">trace</a>: Not available: this program has no execution tracer<br>
</body>
</html>
)";

}  // namespace

http::Router Pages(PagesOptions options) {
  http::Router r;
  r.Handle("GET", "/debug/pprof/cmdline", [](http::Request&) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string args = ss.str();
    // The kernel ends each argument with a NUL; dropping the last one leaves NULs only between
    // arguments.
    if (!args.empty() && args.back() == '\0') args.pop_back();
    auto resp = http::Response::Text(200, std::move(args));
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    return resp;
  });
  // options is captured by value because the handler outlives this call.
  r.Handle("GET", "/debug/pprof/profile", [options](http::Request& req) {
    long long secs = 0;
    const std::string given = req.query.Get("seconds");
    auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), secs);
    // Text that is not wholly a positive number, such as "5s" or "-1", falls back to 30. The limit
    // below applies to that default too.
    if (ec != std::errc() || end != given.data() + given.size() || secs <= 0) secs = 30;
    if (secs > options.max_seconds.count()) {
      return http::Response::Error(400,
                                   fmt::format("profile duration exceeds the limit of {} seconds",
                                               options.max_seconds.count()));
    }
    // Started only after the duration is accepted; from here each path must reach StopCPUProfile,
    // or the next start is refused.
    if (auto st = StartCPUProfile(); !st) {
      return http::Response::Error(
          500, fmt::format("could not start CPU profile due to: {}", st.error().Message()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    return Profile(StopCPUProfile(), "profile");
  });
  r.Handle("/debug/pprof/symbol", Symbols);
  r.Handle("GET", "/debug/pprof/trace", [](http::Request&) {
    return http::Response::Error(
        501, "execution trace is not available: this program has no execution tracer");
  });
  r.Handle("GET", "/debug/pprof/*", [](http::Request& req) {
    std::string_view name = req.path;
    // The length is clamped because remove_prefix past the end is undefined; "/debug/pprof/heap"
    // leaves "heap".
    name.remove_prefix(std::string_view("/debug/pprof/").size() > name.size()
                           ? name.size()
                           : std::string_view("/debug/pprof/").size());
    if (name.empty()) {
      auto resp = http::Response::Text(200, kIndex);
      resp.headers.Set("Content-Type", "text/html; charset=utf-8");
      return resp;
    }
    if (name == "heap") return Profile(HeapProfile(), "heap");
    return http::Response::Error(404, "Unknown profile");
  });
  return r;
}

}  // namespace profiling
