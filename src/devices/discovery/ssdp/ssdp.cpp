#include "devices/discovery/ssdp/ssdp.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "devices/discovery/common/listen.h"
#include "devices/discovery/ssdp/description.h"
#include "httpclient/client.h"
#include "pkg/httpnet/httpnet.h"
#include "pkg/log/log.h"
#include "pkg/network/interfaces.h"
#include "pkg/network/ports.h"
#include "pkg/network/socket.h"
#include "pkg/utils/threadname.h"

namespace ssdp {
namespace {

constexpr const char* kGroup = "239.255.255.250";
constexpr int kPort = 1900;

// Bounds the description fetches of one run and owns their threads.
class Fetches {
 public:
  explicit Fetches(size_t slots) : free_(std::max<size_t>(slots, 1)) {}
  ~Fetches() { Wait(); }

  // Waits for a free slot, then runs fn on a thread of its own.
  void Start(std::function<void()> fn) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return free_ > 0; });
    --free_;
    threads_.remove_if([](const Slot& s) { return s.done; });  // joins the ended ones
    auto& slot = threads_.emplace_back();
    slot.thread = std::jthread([this, &slot, fn = std::move(fn)] {
      utils::SetThreadName("ssdp fetch");
      fn();
      std::lock_guard g(mu_);
      ++free_;
      slot.done = true;
      cv_.notify_all();
    });
  }
  void Wait() {
    std::list<Slot> all;
    {
      std::lock_guard l(mu_);
      all.swap(threads_);
    }
    all.clear();  // joins
  }

 private:
  struct Slot {
    std::jthread thread;
    bool done = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
  std::list<Slot> threads_;
};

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

errors::Status Discover(const common::DiscoverCallback& callback, std::stop_token stop) {
  return Discover(callback, network::LocalAddresses(), Timing{}, common::ProcessLimits(), stop);
}

errors::Status Discover(const common::DiscoverCallback& callback,
                        const std::vector<std::string>& local_addresses, const Timing& timing,
                        const common::Limits& limits, std::stop_token stop) {
  Fetches fetches(limits.description_tasks);
  const std::string message = SearchMessage(SearchTarget());
  std::vector<std::optional<errors::Status>> results(local_addresses.size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < local_addresses.size(); ++i) {
      const int free_port = network::GetFreeUDPV4Port();
      tasks.emplace_back([&, i, free_port] {
        utils::SetThreadName("ssdp");
        auto sock = network::NewDiscoverySocket(kGroup, local_addresses[i], free_port);
        if (!sock) {
          results[i] = tl::unexpected(sock.error());
          return;
        }
        network::DiscoverySocket& s = **sock;
        std::set<std::string> senders;
        const std::vector<std::function<void()>> probes(12, [&] {
          if (auto w = s.Write(kGroup, kPort, message); !w) {
            logging::Debugf("Error when sending SSDP M-SEARCH probe message: {}",
                            w.error().Message());
          }
        });
        common::ProbeAndReceive(
            s, timing, stop, probes, [&](const network::DiscoverySocket::Datagram& d) {
              const auto colon = d.Sender.find(':');
              const std::string ip = d.Sender.substr(0, colon);
              const bool from_1900 = colon != std::string::npos && d.Sender.substr(colon + 1) == "1900";
              if (!senders.insert(ip).second && !from_1900) return;
              fetches.Start([data = std::string(d.Data.data(), d.Data.size()),
                             sender = d.Sender, &callback, &limits, stop] {
                HandleDatagram(data, sender, callback, limits, stop);
              });
            });
        results[i] = errors::Ok();
      });
    }
  }
  fetches.Wait();
  for (const auto& r : results) {
    if (r && !*r) return *r;
  }
  return errors::Ok();
}

}  // namespace ssdp
