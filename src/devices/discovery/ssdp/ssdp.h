// The SSDP source: on every local IPv4 address, twelve M-SEARCH messages for the maker's basic
// device service over six seconds and seven seconds of listening; each answer (or NOTIFY)
// with a LOCATION on the answering device itself gets its description document fetched and
// read, and a readable one gives a hit ("SSDP").
//
// The sockets run on the run's socket loop (one thread for all of them). Fetches are bounded:
// at most 4 at once on threads of the run, 2,048 more waiting (beyond that an answer is
// dropped), each within 10 s and 64 KiB (common/limits.h), no redirects. Discover waits for
// the fetches it started, so it owns every thread it made and no hit arrives after it returned.
//
// Thread-safe: runs share nothing; the callback is called from the fetch threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "devices/discovery/common/common.h"
#include "devices/discovery/common/limits.h"
#include "devices/discovery/common/listen.h"

namespace utils {
class WorkerPool;
}  // namespace utils

namespace ssdp {

using Timing = common::Timing;

// SSDP alone on the given local addresses (tests, benches). A stop request ends the windows and
// the fetches early.
errors::Status Discover(const common::DiscoverCallback& callback,
                        const std::vector<std::string>& local_addresses, const Timing& timing,
                        const common::Limits& limits, std::stop_token stop = {});

// One run's SSDP side on a socket loop that the caller runs: Open adds the sockets, their
// answers start the description fetches. Wait (the destructor too) waits for the fetches
// once the loop has run; no hit comes after it. Open and Wait from the loop's thread.
class Search {
 public:
  // A stop request ends the fetches early and starts no more.
  Search(common::DiscoverCallback callback, const common::Limits& limits,
         std::stop_token stop = {});
  ~Search();
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // One socket per local address; the error is the first that could not be opened (the others
  // are added). The search must outlive the loop's Run.
  errors::Status Open(common::SocketLoop& loop, const std::vector<std::string>& local_addresses,
                      const Timing& timing);
  void Wait();

 private:
  common::DiscoverCallback callback_;
  common::Limits limits_;
  std::stop_token stop_;
  std::string message_;
  std::unique_ptr<utils::WorkerPool> fetches_;  // the description fetches
};

// Reads one datagram from sender ("a.b.c.d:port") and, when it leads to a readable
// description, reports the hit. Blocks for the fetch.
void HandleDatagram(std::string_view datagram, const std::string& sender,
                    const common::DiscoverCallback& callback, const common::Limits& limits,
                    std::stop_token stop = {});

}  // namespace ssdp
