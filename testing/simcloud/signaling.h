// The simulated cloud signaling service: WSS "/target" on 127.0.0.1 with a CA of its own and a
// server certificate naming 127.0.0.1 by IP, or only an exact host name, or only a wildcard.
// A registration is accepted when its token is an RS512 token of a registered target's key,
// expires at most 300 s ahead, and its claims equal the query's targetId and orgId; otherwise
// the upgrade is answered 401 and the reason recorded. Each accepted registration is sent the
// scripted messages; what the site sends is recorded. Switches: close every registration,
// refuse every attempt. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"
#include "http/websocket.h"

namespace simcloud {

class Signaling {
 public:
  enum class Names { kIP, kExactName, kWildcardOnly };
  struct Attempt {
    std::chrono::steady_clock::time_point at;
    bool accepted = false;
    std::string reason;  // why it was refused
  };

  static errors::Result<std::unique_ptr<Signaling>> Start(std::string org_id,
                                                          Names names = Names::kIP,
                                                          std::string host_name = "signal.test");
  ~Signaling();

  // "127.0.0.1:PORT": the host a site is pointed at.
  std::string Host() const;
  // "<host_name>:PORT", for a site that resolves host_name to 127.0.0.1 (netns/hosts.h).
  std::string NamedHost() const;
  const std::string& CACertPEM() const { return ca_pem_; }
  // The target's public key as the site hands it out (standard base64 of PKCS #1).
  void RegisterTarget(const std::string& target_id, const std::string& public_key_text);
  // Texts sent as they are (they need not be JSON).
  void Script(std::vector<std::string> messages);
  // Sent to every live registration (within 20 ms), as the service relays a client's messages.
  // A message is forgotten once every live registration has taken it.
  void Send(std::string message);
  // The bytes of the messages sent that some live registration has not yet taken.
  std::size_t PendingBytes();
  void CloseAll();  // every live registration is closed by the service
  void SetRefuse(bool on);

  std::vector<Attempt> Attempts();
  int Live();
  std::vector<std::string> Received();
  std::size_t ReceivedCount();
  // Waits until there are n attempts (accepted or not) in all.
  bool WaitAttempts(std::size_t n, std::chrono::milliseconds timeout);
  bool WaitLive(int n, std::chrono::milliseconds timeout);
  // Waits until what the site sent satisfies done (called under the service's lock).
  bool WaitReceived(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds timeout);

 private:
  Signaling() = default;
  http::Response Handle(http::Request& req);
  std::string Check(const http::Request& req);

  std::string org_id_, ca_pem_, host_name_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> keys_;
  std::vector<std::string> script_;
  std::vector<Attempt> attempts_;
  std::vector<std::string> received_;
  // What Send relayed and a live registration has not taken yet, in order; pushed_[0] is the
  // message numbered pushed_base_.
  std::deque<std::string> pushed_;
  std::size_t pushed_base_ = 0, pushed_bytes_ = 0;
  std::map<std::uint64_t, std::size_t> readers_;  // registration -> number of its next message
  std::uint64_t next_reader_ = 0;
  void Forget();  // under mu_
  int live_ = 0;
  unsigned close_generation_ = 0;
  bool refuse_ = false, stopping_ = false;
};

}  // namespace simcloud
