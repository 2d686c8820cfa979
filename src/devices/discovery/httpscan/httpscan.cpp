/*
 * Probes each address of the given ranges with one HTTP request and reports those whose reply
 * carries a serial. Walker turns the parsed ranges into a stream of addresses, and FetchHeaders
 * pulls requests from it and hands back each outcome, so new probes start only as the bound
 * allows. Requests and outcomes are matched by start index through a map of the probes in flight.
 * ChallengeSerial sends the same request to a single address.
 */
#include "devices/discovery/httpscan/httpscan.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <utility>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devices/discovery/common/limits.h"
#include "httpclient/batch.h"
#include "httpclient/client.h"
#include "pkg/httpnet/httpnet.h"
#include "pkg/network/ranges.h"
#include "pkg/zemra/cgi/cgi.h"

namespace httpscan {
namespace {

// Gives the form ["a" "b"], separated by spaces, for log lines and the parse error.
std::string QuotedList(const std::vector<std::string>& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ' ';
    out += text::Quote(ranges[i]);
  }
  return out + "]";
}

// Hands out the addresses of all ranges in order, one at a time.
class Walker {
 public:
  explicit Walker(std::vector<network::Iterator> its) : its_(std::move(its)) {}
  struct Search {
    std::string address;
    std::int64_t port;
  };
  // Ranges that are used up or were empty from the start are skipped. Once the last one is done,
  // every further call returns nothing again.
  std::optional<Search> Next() {
    while (i_ < its_.size() && its_[i_].Done()) ++i_;
    if (i_ >= its_.size()) return std::nullopt;
    auto& it = its_[i_];
    // logged_ holds the index of the last announced range plus one, so 0 means none yet. Each
    // range that yields an address is announced once, just before its first one.
    if (logged_ != i_ + 1) {
      logged_ = i_ + 1;
      logging::Infof("Starting scan at {}:{}", it.ValueString(), it.Port());
    }
    // Copied before it.Next(), which moves the iterator on to the following address.
    Search s{it.ValueString(), it.Port()};
    it.Next();
    return s;
  }

 private:
  std::vector<network::Iterator> its_;
  size_t i_ = 0;
  size_t logged_ = 0;
};

http::client::Options ProbeClientOptions(std::chrono::milliseconds timeout) {
  auto o = httpnet::NoProxyShortKeepAliveOptionsWithHTTPS(timeout);
  // Whatever listens on a scanned address may answer, so the header block accepted from one reply
  // is limited to 16 KiB.
  o.max_response_header_bytes = 16384;
  return o;
}

std::string ProbeURL(const std::string& scheme, const std::string& address, std::int64_t port) {
  const std::string host = address.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", address, port)
                               : fmt::format("{}:{}", address, port);
  return fmt::format("{}://{}/tarn-cgi/admin/pwdgrp.cgi?action=get", scheme, host);
}

http::client::Request ProbeRequest(const std::string& scheme, const std::string& address,
                                   std::int64_t port) {
  http::client::Request req;
  req.url = ProbeURL(scheme, address, port);
  httpnet::AddPalvaneLineHeader(req);
  return req;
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
  // A negative count is raised to 0 first; cast directly to an unsigned type it would become a
  // huge total.
  const auto total = static_cast<std::size_t>(std::max<std::int64_t>(parsed->Count, 0));
  // At least one probe, but no more than there are addresses: 200 probes over 4 addresses gives 4,
  // and a setting of 0 over 4 addresses gives 1.
  const std::size_t bound = std::min(std::max<std::size_t>(options.probes, 1), total);
  std::size_t in_flight = 0, max_in_flight = 0, probed = 0;
  std::unordered_map<std::size_t, Walker::Search> probes;  // in flight, by start order
  std::size_t started = 0;
  // Both lambdas work on locals by reference and without a lock, which relies on FetchHeaders
  // calling them on this thread and not after it returns.
  http::client::FetchHeaders(
      client, bound,
      [&]() -> std::optional<http::client::Request> {
        auto s = walker.Next();
        if (!s) return std::nullopt;
        // Port 0 stands for a range without a port. It is replaced before the request is built and
        // the probe stored, so the URL and the reported hit both say 80.
        if (s->port == 0) s->port = 80;
        auto req = ProbeRequest("http", s->address, s->port);
        // The key must equal the index FetchHeaders passes with the outcome, so started goes up
        // once per request handed out and never for an exhausted walker.
        probes.emplace(started++, std::move(*s));
        max_in_flight = std::max(max_in_flight, ++in_flight);
        return req;
      },
      [&](std::size_t index, const http::client::Request&,
          errors::Result<http::client::Response> resp) {
        // Taking the entry out keeps the map no larger than the number of probes in flight.
        auto node = probes.extract(index);
        --in_flight;
        std::optional<std::string> serial;
        // A failed request or a reply without a serial is the normal case in a scan. It is counted
        // as probed, but neither logged nor returned as an error.
        if (resp) {
          if (auto parsed = cgi::ParseSerial(*resp)) serial = std::move(*parsed);
        }
        if (serial && !node.empty()) {
          const auto& s = node.mapped();
          // The HTTPS port is 0 and the model empty because this probe learns neither; a merge by
          // serial then leaves values from other sources alone.
          callback(common::DiscoveredDevice{*serial, s.address, static_cast<int>(s.port), 0,
                                            "HTTPScan", "TARN", ""});
        }
        ++probed;
      },
      stop);
  if (stats) *stats = Stats{probed, max_in_flight};
  logging::Infof("HTTP scanned {} ranges in {} ({})", ranges.size(), QuotedList(ranges),
                 text::FormatDuration(std::chrono::steady_clock::now() - start));
  return errors::Ok();
}

errors::Result<std::string> ChallengeSerial(const std::string& address, int port, bool https,
                                            std::chrono::milliseconds timeout) {
  const http::client::Client client(ProbeClientOptions(timeout));
  std::optional<http::client::Request> req = ProbeRequest(https ? "https" : "http", address, port);
  // Stays in place if the handler is never called, so the function returns an error and not an
  // empty response.
  errors::Result<http::client::Response> head = errors::Fail("not probed");
  http::client::FetchHeaders(
      client, 1, [&] { return std::exchange(req, std::nullopt); },
      [&](std::size_t, const http::client::Request&, errors::Result<http::client::Response> r) {
        head = std::move(r);
      });
  // A transport error is passed on as it is. A reply that arrived but names no serial gives the
  // error of ParseSerial.
  if (!head) return tl::unexpected(head.error());
  return cgi::ParseSerial(*head);
}

}  // namespace httpscan
