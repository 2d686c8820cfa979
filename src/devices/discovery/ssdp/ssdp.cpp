/*
 * Sends the SSDP searches and turns the answers into hits. The socket loop's thread receives
 * datagrams, thins out repeated senders and queues the rest on a worker pool. A worker then checks
 * the headers, fetches the description over HTTP, parses it and calls the callback. Queued tasks
 * point back into the Search object, so the pool must be stopped before that object goes. The
 * order is therefore to open the sockets, run the loop and then wait for the workers.
 */
#include "devices/discovery/ssdp/ssdp.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/log/log.h"
#include "base/utils/pool.h"
#include "devices/discovery/common/listen.h"
#include "devices/discovery/ssdp/description.h"
#include "httpclient/client.h"
#include "pkg/httpnet/httpnet.h"
#include "pkg/network/interfaces.h"
#include "pkg/network/ports.h"
#include "pkg/network/socket.h"

namespace ssdp {
namespace {

constexpr const char* kGroup = "239.255.255.250";
constexpr int kPort = 1900;

// Returns the body of a 200 answer; a transport failure or another status is an error. Both are
// logged here, so the caller can drop the answer silently. The stop token goes into the request,
// so a stop can also reach a fetch that is under way.
errors::Result<std::string> GetXMLUsingHTTP(const std::string& location,
                                            const common::Limits& limits, std::stop_token stop) {
  // The short keep-alive client, with the whole fetch bounded (the body too) and no connection
  // kept for a peer we talk to once.
  http::client::Options o = httpnet::NoProxyShortKeepAliveOptions();
  o.keep_alive = false;
  o.timeout = limits.description_timeout;
  o.max_response_body_bytes = limits.description_max_bytes;
  const http::client::Client client(o);
  http::client::Request req;
  req.url = location;
  httpnet::AddPalvaneLineHeader(req);
  req.stop = stop;
  auto resp = client.Do(req);
  if (!resp) {
    logging::Debugf("Search. Could not contact: {}", resp.error().Message());
    return tl::unexpected(resp.error());
  }
  if (resp->status_code != 200) {
    logging::Infof("Search. Invalid status code received from {}: {}", location, resp->status_code);
    return errors::Failf("invalid status code received from {}: {}", location, resp->status_code);
  }
  return std::move(resp->body);
}

}  // namespace

// Runs on a fetch worker when called through Search. The header checks come first because they
// need no network; just an answer that passes them all costs an HTTP request. Each failure ends in
// a return without a callback, so the caller sees hits and no errors.
void HandleDatagram(std::string_view datagram, const std::string& sender,
                    const common::DiscoverCallback& callback, const common::Limits& limits,
                    std::stop_token stop) {
  if (!IsAnswerOrNotify(datagram)) return;
  auto headers = ParseHTTPUHeaders(datagram);
  if (!headers) {
    logging::Debugf("Search ignored response with invalid heads from {}: {}", sender,
                    headers.error().Message());
    return;
  }
  // USN has to be present, but its value is not used: the serial comes from the description.
  if (!FindHeader(*headers, "USN")) {
    logging::Debugf("Search. No USN in response from {}", sender);
    return;
  }
  auto location = FindHeader(*headers, "LOCATION");
  if (!location) {
    logging::Debugf("Search. No location in response from {}", sender);
    return;
  }
  const std::string sender_ip = sender.substr(0, sender.find(':'));
  // Only the answering device's own description is read: a LOCATION elsewhere would let any
  // host on the LAN make us fetch from a third party.
  if (!LocationNamesSender(*location, sender_ip)) {
    logging::Debugf("Search. Location {} of {} does not name the sender", *location, sender);
    return;
  }
  auto body = GetXMLUsingHTTP(*location, limits, stop);
  if (!body) return;
  auto dev = ParseSSDPXml(*body);
  if (!dev) {
    logging::Debugf("Search. Could not parse XML from device {}: {}", *location,
                    dev.error().Message());
    return;
  }
  callback(HitFromDescription(*dev, sender_ip));
}

Search::Search(common::DiscoverCallback callback, const common::Limits& limits,
               std::stop_token stop)
    : callback_(std::move(callback)),
      limits_(limits),
      stop_(std::move(stop)),
      message_(SearchMessage(SearchTarget())),
      // At most `description_queue` answers wait, so queuing never waits: the caller is the
      // run's socket loop, which other sockets share.
      fetches_(std::make_unique<utils::WorkerPool>(
          utils::WorkerPool::Options{.threads = limits.description_tasks,
                                     .name = "ssdp fetch",
                                     .queueCapacity = limits.description_queue})) {}

// Queued tasks use callback_, limits_ and stop_ through this, so the workers must have finished
// before the members are destroyed.
Search::~Search() { Wait(); }

// Runs what is queued (each fetch skipped after the run's stop request) and joins the workers.
void Search::Wait() { fetches_->Stop(); }

// An address whose socket fails is skipped and the rest still listen. An error result therefore
// does not mean that nothing was opened, and the caller should still run the loop.
errors::Status Search::Open(common::SocketLoop& loop,
                            const std::vector<std::string>& local_addresses, const Timing& timing) {
  std::optional<errors::Status> failed;
  for (const std::string& local : local_addresses) {
    auto sock = network::NewDiscoverySocket(kGroup, local, network::GetFreeUDPV4Port());
    if (!sock) {
      if (!failed) failed = tl::unexpected(sock.error());
      continue;
    }
    // Refers to the socket object itself, not to the pointer that owns it. Moving *sock into the
    // loop below therefore leaves the reference valid for the probes while the loop keeps the
    // socket.
    network::DiscoverySocket& s = **sock;
    // Twelve copies of one send, which the loop spaces out by timing. A failed send is logged and
    // does not cancel the later ones.
    const std::vector<std::function<void()>> probes(12, [this, &s] {
      if (auto w = s.Write(kGroup, kPort, message_); !w) {
        logging::Debugf("Error when sending SSDP M-SEARCH probe message: {}", w.error().Message());
      }
    });
    // One set per socket, shared with the handler below because that handler outlives this pass of
    // the for loop. A device heard on two local addresses can thus be queued once for each.
    auto senders = std::make_shared<std::set<std::string>>();
    loop.Add(std::move(*sock), timing, probes,
             [this, senders](const network::DiscoverySocket::Datagram& d) {
               const auto colon = d.Sender.find(':');
               const std::string ip = d.Sender.substr(0, colon);
               const bool from_1900 =
                   colon != std::string::npos && d.Sender.substr(colon + 1) == "1900";
               if (!senders->insert(ip).second && !from_1900) return;
               // The task runs later on another thread, so it takes its own copy of the bytes and
               // of the sender instead of the reference d.
               const bool queued =
                   fetches_->Submit([this, data = std::string(d.Data.data(), d.Data.size()),
                                     sender = d.Sender](std::stop_token) {
                     if (stop_.stop_requested()) return;
                     HandleDatagram(data, sender, callback_, limits_, stop_);
                   });
               if (!queued) {
                 logging::Debugf(
                     "Search. Too many answers wait for their description, dropped the one from {}",
                     d.Sender);
               }
             });
  }
  return failed ? *failed : errors::Ok();
}

errors::Status Discover(const common::DiscoverCallback& callback,
                        const std::vector<std::string>& local_addresses, const Timing& timing,
                        const common::Limits& limits, std::stop_token stop) {
  // Declared before the loop and so destroyed after it: the loop holds handlers that point into
  // search.
  Search search(callback, limits, stop);
  common::SocketLoop loop;
  // Kept until the end instead of returned at once, so that hits from the addresses that did open
  // are still reported.
  auto opened = search.Open(loop, local_addresses, timing);
  loop.Run(stop);
  search.Wait();
  return opened;
}

}  // namespace ssdp
