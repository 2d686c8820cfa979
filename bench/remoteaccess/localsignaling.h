// The remote-access benchmarks' signaling service: a WSS server on 127.0.0.1 with a leaf of
// its own CA, whose sessions run the given function, and the target configuration that
// registers at it; and the process's peak RSS as a benchmark counter.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/server.h"
#include "http/websocket.h"
#include "remoteaccess/target/target.h"
#include "testing/certs/certs.h"

namespace bench {

class LocalSignaling {
 public:
  using Session = std::function<void(std::shared_ptr<http::WebSocket>)>;
  // max_message_bytes 0: the server's default.
  explicit LocalSignaling(Session session, std::size_t max_message_bytes = 0) {
    using namespace std::chrono_literals;
    ca_ = *certs::NewCA({"Bench CA", "", "", ""});
    certs::CertSpec spec;
    spec.subject.common_name = "bench";
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = *certs::NewLeaf(ca_, spec);
    http::ServerOptions o;
    o.tls = http::TLSConfig{leaf.cert_pem, leaf.key_pem};
    o.limits.websocket_idle_timeout = 600s;
    if (max_message_bytes) o.limits.websocket_max_message_bytes = max_message_bytes;
    server_ = *http::Server::Listen(std::move(o), [session](http::Request& req) {
      return http::AcceptWebSocket(req, {}, session);
    });
    key_ = *certs::GenerateKey(certs::KeyType::kRSA2048);
  }
  ~LocalSignaling() { server_.reset(); }  // joins the sessions first

  target::Config Config() const {
    target::Config c;
    c.TargetID = "site";
    c.OrgID = "org";
    c.SignalingAddr = "wss://127.0.0.1:" + std::to_string(server_->Port()) + "/target";
    c.Signer = *target::NewJwtSigner(key_);
    c.Dial = target::SignalingDialer({.extra_ca_pem = ca_.cert_pem});
    return c;
  }

 private:
  certs::Issued ca_;
  std::string key_;
  std::unique_ptr<http::Server> server_;
};

inline void PeakRSS(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace bench
