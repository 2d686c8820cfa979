// The site's signaling client: each Connect starts one connect loop that registers the site as
// a target (target::TargetConnect) with a new token per attempt, and after every failure or
// lost registration waits a back-off (2 s, then growing by 10 % with jitter up to 300 s; reset
// by every registration). Disconnect ends the loop this client started and waits for it.
//
// The signaling hosts, the extra trusted roots and the loop's timing are settings
// (SignalingSettingsFromEnv); the back-off's wait and random draw are injectable for tests.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "httpproxy/httpproxy.h"
#include "remoteaccess/handler.h"
#include "remoteaccess/log/log.h"
#include "remoteaccess/target/target.h"

namespace remoteaccess {

// The jittered exponential back-off of the connect loop; Next is atomic against Reset.
class Backoff {
 public:
  using Draw = std::function<double()>;  // uniform in [0, 1)
  Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max, double factor, Draw draw);
  std::chrono::milliseconds Next();
  void Reset() { attempt_ = 0; }

 private:
  std::chrono::milliseconds min_, max_;
  double factor_;
  Draw draw_;
  std::atomic<int> attempt_{0};
};

struct SignalingSettings {
  std::string productionHost = "signaling.tarncloud.example";
  std::string stagingHost = "signaling.stage.tarncloud.example";
  std::string extraCAFile;  // PEM roots trusted beside the system and public ones
  signalingservice::DialSettings dial;
  target::Timing timing;
};

// TARN_SC_SIGNALING_HOST_PROD, TARN_SC_SIGNALING_HOST_STAGING ("host" or "host:port"),
// TARN_SC_SIGNALING_CA_FILE, TARN_SC_SIGNALING_HANDSHAKE_TIMEOUT, TARN_SC_SIGNALING_READ_TIMEOUT,
// TARN_SC_SIGNALING_PING_INTERVAL, TARN_SC_SIGNALING_MAX_MESSAGE_BYTES,
// TARN_SC_SIGNALING_WRITE_TIMEOUT, TARN_SC_SIGNALING_MESSAGE_WORKERS,
// TARN_SC_SIGNALING_MESSAGE_QUEUE, TARN_SC_SIGNALING_MESSAGE_QUEUE_BYTES.
SignalingSettings SignalingSettingsFromEnv();

// "wss://" + the host of the environment ("prod": production, any other: staging).
std::string SignalingServerURL(const SignalingSettings& s, const std::string& cloud_env);

struct Option {
  std::string CloudEnv;
  std::string OrgID;
  std::shared_ptr<httpproxy::Handler> ProxyHandler;
  std::string SiteID;
};

class SignalingClient final : public Client {
 public:
  using ConnectFunc = std::function<errors::Status(
      const target::Config&, std::function<void()> on_registered,
      const std::vector<std::shared_ptr<target::MessageHandler>>&, std::stop_token)>;
  // false when stop was requested during the wait.
  using Sleep = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
  struct Hooks {
    ConnectFunc connect;  // empty: target::TargetConnect
    Sleep sleep;          // empty: a wait on the stop token
    Backoff::Draw draw;   // empty: a seeded std::mt19937_64
  };

  SignalingClient(std::vector<std::shared_ptr<target::MessageHandler>> handlers, Option opt,
                  SignalingSettings settings = SignalingSettingsFromEnv(), Hooks hooks = {});
  ~SignalingClient() override;  // Disconnect

  errors::Status Connect(const std::string& private_key_pem, Callbacks callbacks) override;
  void Disconnect() override;

  // The target configuration of a Connect (a new signer over the key).
  errors::Result<target::Config> NewTargetConfig(const std::string& private_key_pem) const;

 private:
  void RetryConnection(std::stop_token stop, target::Config cfg, Callbacks cb);

  std::vector<std::shared_ptr<target::MessageHandler>> handlers_;
  Option opt_;
  SignalingSettings settings_;
  std::string extra_ca_pem_;
  Hooks hooks_;
  Backoff backoff_;
  std::mutex mu_;  // serialises Connect and Disconnect
  std::jthread loop_;
};

// The remote-access library's log lines in the process log (the library's fatal lines panic).
std::shared_ptr<ralog::CustomLogger> NewLogAdapter();

}  // namespace remoteaccess
