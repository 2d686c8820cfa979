#include "devices/discovery/httpscan/httpscan.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "devices/discovery/common/limits.h"
#include "httpclient/client.h"
#include "pkg/httpnet/httpnet.h"
#include "pkg/log/log.h"
#include "pkg/network/ranges.h"
#include "pkg/text/text.h"
#include "pkg/zemra/cgi/cgi.h"

namespace httpscan {
namespace {

// The headers are all a probe needs: the body is never read.
const errors::Sentinel kHeadersRead{"headers read"};

std::string QuotedList(const std::vector<std::string>& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ' ';
    out += text::Quote(ranges[i]);
  }
  return out + "]";
}

errors::Result<std::string> FetchSerialFromURI(const http::client::Client& client,
                                               const std::string& url, std::stop_token stop = {}) {
  http::client::Request req;
  req.url = url;
  req.stop = stop;
  httpnet::AddPalvaneLineHeader(req);
  std::optional<http::client::Response> head;
  http::client::Sink sink{[&](const http::client::Response& r) -> errors::Status {
                            head = r;
                            return errors::Fail(kHeadersRead);
                          },
                          [](std::string_view) { return errors::Ok(); }};
  auto resp = client.Do(req, sink);
  if (!head) {
    if (!resp) return tl::unexpected(resp.error());
    head = std::move(*resp);
  }
  return cgi::ParseSerial(*head);
}

// Hands out the addresses of all ranges in order, one at a time.
class Walker {
 public:
  explicit Walker(std::vector<network::Iterator> its) : its_(std::move(its)) {}
  struct Search {
    std::string address;
    std::int64_t port;
  };
  std::optional<Search> Next() {
    std::lock_guard l(mu_);
    while (i_ < its_.size() && its_[i_].Done()) ++i_;
    if (i_ >= its_.size()) return std::nullopt;
    auto& it = its_[i_];
    if (logged_ != i_ + 1) {
      logged_ = i_ + 1;
      logging::Infof("Starting scan at {}:{}", it.ValueString(), it.Port());
    }
    Search s{it.ValueString(), it.Port()};
    it.Next();
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<network::Iterator> its_;
  size_t i_ = 0;
  size_t logged_ = 0;
};

http::client::Options ProbeClientOptions(std::chrono::milliseconds timeout) {
  auto o = httpnet::NoProxyShortKeepAliveOptionsWithHTTPS(timeout);
  o.max_response_header_bytes = 16384;
  return o;
}

std::string ProbeURL(const std::string& scheme, const std::string& address, std::int64_t port) {
  const std::string host = address.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", address, port)
                               : fmt::format("{}:{}", address, port);
  return fmt::format("{}://{}/tarn-cgi/admin/pwdgrp.cgi?action=get", scheme, host);
}

void Probe(const http::client::Client& client, const Walker::Search& s,
           const common::DiscoverCallback& cb, std::stop_token stop) {
  const std::int64_t port = s.port == 0 ? 80 : s.port;
  auto serial = FetchSerialFromURI(client, ProbeURL("http", s.address, port), stop);
  if (!serial) return;
  cb(common::DiscoveredDevice{*serial, s.address, static_cast<int>(port), 0, "HTTPScan", "TARN", ""});
}

}  // namespace

Options ProcessOptions() {
  const auto& l = common::ProcessLimits();
  return Options{l.scan_probes, l.scan_timeout};
}

errors::Status Discover(const std::vector<std::string>& ranges,
                        const common::DiscoverCallback& callback, std::stop_token stop) {
  return Discover(ranges, callback, ProcessOptions(), nullptr, stop);
}

errors::Status Discover(const std::vector<std::string>& ranges,
                        const common::DiscoverCallback& callback, const Options& options,
                        Stats* stats, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  logging::Debugf("HTTP scanning {} ranges in {} ...", ranges.size(), QuotedList(ranges));
  auto parsed = network::ParseRanges(ranges);
  if (!parsed) {
    return errors::Failf("could not get an iterator for scan ranges {}: {}", QuotedList(ranges),
                         parsed.error());
  }
  const http::client::Client client(ProbeClientOptions(options.timeout));

  Walker walker(std::move(parsed->Iterators));
  const auto total = static_cast<std::size_t>(std::max<std::int64_t>(parsed->Count, 0));
  const std::size_t workers = std::min(std::max<std::size_t>(options.probes, 1), total);
  std::atomic<std::size_t> in_flight{0}, max_in_flight{0}, probed{0};
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        while (!stop.stop_requested()) {
          auto s = walker.Next();
          if (!s) break;
          auto now = ++in_flight;
          auto seen = max_in_flight.load();
          while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
          }
          Probe(client, *s, callback, stop);
          --in_flight;
          ++probed;
        }
      });
    }
  }
  if (stats) *stats = Stats{probed.load(), max_in_flight.load()};
  logging::Infof("HTTP scanned {} ranges in {} ({})", ranges.size(), QuotedList(ranges),
                 text::FormatDuration(std::chrono::steady_clock::now() - start));
  return errors::Ok();
}

errors::Result<std::string> ChallengeSerial(const std::string& address, int port, bool https,
                                            std::chrono::milliseconds timeout) {
  const http::client::Client client(ProbeClientOptions(timeout));
  return FetchSerialFromURI(client, ProbeURL(https ? "https" : "http", address, port));
}

}  // namespace httpscan
