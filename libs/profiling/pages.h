// The profiling pages of this process, under "/debug/pprof/" on a router of their own:
//   /debug/pprof/          index of the pages; /debug/pprof/heap the heap profile (heap.h)
//   /debug/pprof/cmdline   the command line, arguments separated by NUL bytes
//   /debug/pprof/profile   a processor profile (cpu.h) over `seconds` (default 30, at most
//                          max_seconds); 500 while another one runs
//   /debug/pprof/symbol    "num_symbols: 1", then "<address> <function>" for each address of
//                          the query (GET) or body (POST), written "0x…" and joined by "+"
//   /debug/pprof/trace     501: there is no execution tracer in this program
// The router may be called from many threads; a processor profile holds its worker thread
// for its duration.
#pragma once

#include <chrono>

#include "http/router.h"

namespace profiling {

struct PagesOptions {
  std::chrono::seconds max_seconds{300};
};

http::Router Pages(PagesOptions options = {});

}  // namespace profiling
