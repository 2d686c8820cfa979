// ClientHandler: finds the site controllers on the local networks. It listens to the
// announcement group 239.255.255.21:6801, can send discover requests that make every
// controller announce itself, and publishes each announcement it accepts, at most one per
// site controller ID every 5 s, to its observers.
//
// Thread-safety: every method may be called from any thread; the passive listener and any
// number of active requests run at once and share the table of publication times. The
// destructor stops every listening task.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/utils/tasks.h"
#include "pkg/scdiscovery/observable.h"
#include "pkg/scdiscovery/packet.h"

namespace network {
class DiscoverySocket;
}

namespace scdiscovery {

// One accepted announcement.
struct ScAnnouncement {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string OrgID;
  std::string OrgName;
  std::string Source;  // the sender's IPv4 address, without the port
  int64_t APIPort = 0;
  std::string SCTime;
  std::string GQLVersion;

  bool operator==(const ScAnnouncement&) const = default;
};

class ClientHandler {
 public:
  explicit ClientHandler(int multicast_port = 6801);
  ~ClientHandler();
  ClientHandler(const ClientHandler&) = delete;
  ClientHandler& operator=(const ClientHandler&) = delete;

  // Every announcement published from now on, in order.
  std::shared_ptr<Stream<ScAnnouncement>> Observe();
  // Listens on the group until ctx is stopped (or the client goes away); returns at once.
  void StartPassiveListen(std::stop_token ctx = {});
  // Sends three discover requests (after 300, 600 and 900 ms) and listens to the answers on
  // the same socket for 5 s, or until ctx is stopped; returns at once.
  void SendActiveDiscoveryRequest(std::stop_token ctx = {});

  // One received datagram from sender ("a.b.c.d:port"), as the receive loops hand it on.
  void HandlePacket(std::string_view data, const std::string& sender);

 private:
  void PassiveDiscoverRoutine(std::stop_token own, std::stop_token ctx);
  void ActiveDiscoverRoutine(std::stop_token own, std::stop_token ctx);
  void ReceivePackets(network::DiscoverySocket& sock,
                      std::optional<std::chrono::steady_clock::time_point> deadline);
  void HandleAnnouncement(const AnnouncePacket& p, const std::string& sender);

  const int multicast_port_;
  Observable<ScAnnouncement> observable_;
  std::mutex lock_;  // guards last_published_
  std::map<std::string, std::chrono::steady_clock::time_point> last_published_;
  utils::TaskGroup tasks_;  // last: stopped first
};

std::unique_ptr<ClientHandler> NewClientHandler();

}  // namespace scdiscovery
