/*
 * Keeps the site registered with the signaling server from a background thread. Connect builds a
 * target configuration, ends any earlier loop and starts RetryConnection, which calls the connect
 * hook, reports gain and loss of the registration through the callbacks and sleeps for
 * Backoff::Next before the next attempt. The stop token reaches both the connect hook and the
 * sleep, which is what lets Disconnect and the destructor join the thread.
 */
#include "remoteaccess/client.h"

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/settings.h"
#include "base/utils/threadname.h"
#include "remoteaccess/log/log.h"

namespace remoteaccess {

using namespace std::chrono_literals;

Backoff::Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max, double factor,
                 Draw draw)
    : min_(min), max_(max), factor_(factor), draw_(std::move(draw)) {}

// Raises the upper bound by factor for each attempt, then picks a point between min and that
// bound. With 2 s, 1.1 and a draw of 0.5, the first wait is 2 s and the second 2000 + 0.5 * 200 =
// 2100 ms. The clamp comes after the draw, so after many failures the wait can be exactly max.
std::chrono::milliseconds Backoff::Next() {
  int n = attempt_.fetch_add(1);
  double min = static_cast<double>(min_.count());
  double d = min * std::pow(factor_, n);
  d = draw_() * (d - min) + min;
  d = std::clamp(d, min, static_cast<double>(max_.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(d));
}

SignalingSettings SignalingSettingsFromEnv() {
  SignalingSettings s;
  // An empty variable counts as unset, so the built-in host stays.
  if (auto v = utils::Getenv("TARN_SC_SIGNALING_HOST_PROD"); !v.empty()) s.productionHost = v;
  if (auto v = utils::Getenv("TARN_SC_SIGNALING_HOST_STAGING"); !v.empty()) s.stagingHost = v;
  s.extraCAFile = utils::Getenv("TARN_SC_SIGNALING_CA_FILE");
  utils::SettingLookup env = [](const char* n) { return utils::Getenv(n); };
  utils::ReadPositiveSetting(env, "TARN_SC_SIGNALING_HANDSHAKE_TIMEOUT", s.dial.handshake_timeout);
  utils::ReadPositiveSetting(env, "TARN_SC_SIGNALING_WRITE_TIMEOUT", s.dial.write_timeout);
  utils::ReadPositiveSetting(env, "TARN_SC_SIGNALING_MAX_MESSAGE_BYTES", s.dial.max_message_bytes);
  utils::ReadPositiveSetting(env, "TARN_SC_SIGNALING_READ_TIMEOUT", s.timing.read_timeout);
  utils::ReadPositiveSetting(env, "TARN_SC_SIGNALING_PING_INTERVAL", s.timing.ping_interval);
  utils::ReadPositiveSetting(env, "TARN_SC_SIGNALING_MESSAGE_WORKERS", s.timing.message_workers);
  utils::ReadPositiveSetting(env, "TARN_SC_SIGNALING_MESSAGE_QUEUE", s.timing.message_queue);
  utils::ReadPositiveSetting(env, "TARN_SC_SIGNALING_MESSAGE_QUEUE_BYTES",
                             s.timing.message_queue_bytes);
  return s;
}

std::string SignalingServerURL(const SignalingSettings& s, const std::string& cloud_env) {
  return "wss://" + (cloud_env == "prod" ? s.productionHost : s.stagingHost);
}

namespace {

// The predicate is always false, so the wait ends by timeout or by stop; the last test tells the
// two apart. The mutex and condition variable are local because nothing but the stop token is
// meant to wake the wait.
bool WaitOnStop(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  return !cv.wait_for(l, stop, d, [] { return false; }) && !stop.stop_requested();
}

Backoff::Draw DefaultDraw() {
  // Held by shared_ptr because std::function copies its target: copies of the draw then share one
  // generator and its mutex.
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [rng, mu] {
    std::lock_guard l(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*rng);
  };
}

std::string ReadFile(const std::string& path) {
  if (path.empty()) return "";
  std::ifstream in(path);
  // An unreadable file gives a warning and no extra roots; the client is still built.
  if (!in) {
    logging::Warnf("cannot read the signaling CA file {}", path);
    return "";
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogAdapter final : public ralog::CustomLogger {
 public:
  void Debug(const std::string& m) override { logging::Debugf("{}", m); }
  void Info(const std::string& m) override { logging::Infof("{}", m); }
  void Warn(const std::string& m) override { logging::Warnf("{}", m); }
  void Error(const std::string& m) override { logging::Errorf("{}", m); }
  [[noreturn]] void Fatal(const std::string& m) override { logging::Panicf("{}", m); }
};

}  // namespace

std::shared_ptr<ralog::CustomLogger> NewLogAdapter() { return std::make_shared<LogAdapter>(); }

// Members are initialised in the order of their declaration: settings_ must stay before
// extra_ca_pem_ and hooks_ before backoff_, since these read the members and not the moved-from
// parameters. The CA file is read once, here, so a later change to it needs a new client.
SignalingClient::SignalingClient(std::vector<std::shared_ptr<target::MessageHandler>> handlers,
                                 Option opt, SignalingSettings settings, Hooks hooks)
    : handlers_(std::move(handlers)),
      opt_(std::move(opt)),
      settings_(std::move(settings)),
      extra_ca_pem_(ReadFile(settings_.extraCAFile)),
      hooks_(std::move(hooks)),
      backoff_(2s, 300s, 1.1, hooks_.draw ? hooks_.draw : DefaultDraw()) {
  if (!hooks_.connect) hooks_.connect = target::TargetConnect;
  if (!hooks_.sleep) hooks_.sleep = WaitOnStop;
}

SignalingClient::~SignalingClient() { Disconnect(); }

errors::Result<target::Config> SignalingClient::NewTargetConfig(
    const std::string& private_key_pem) const {
  auto signer = target::NewJwtSigner(private_key_pem);
  if (!signer) return errors::Fail(signer.error());
  target::Config c;
  c.TargetID = opt_.SiteID;
  c.OrgID = opt_.OrgID;
  c.SignalingAddr = SignalingServerURL(settings_, opt_.CloudEnv) + "/target";
  if (opt_.ProxyHandler) c.NetworkProxy = opt_.ProxyHandler->ProxyURLString().value_or("");
  c.Signer = *signer;
  auto dial = settings_.dial;
  dial.extra_ca_pem = extra_ca_pem_;
  c.Dial = target::SignalingDialer(dial);
  c.Timing = settings_.timing;
  return c;
}

// The configuration is built first, so a key that gives no signer returns an error and leaves a
// running loop alone. Callbacks run on the loop's thread; they must not call Connect or
// Disconnect, which would join that thread from itself.
errors::Status SignalingClient::Connect(const std::string& private_key_pem, Callbacks callbacks) {
  auto cfg = NewTargetConfig(private_key_pem);
  if (!cfg) return errors::Fail(cfg.error());
  std::lock_guard l(mu_);
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  // Reset after the join, so the old loop cannot advance the counter again.
  backoff_.Reset();
  loop_ = std::jthread(
      [this, c = std::move(*cfg), cb = std::move(callbacks)](std::stop_token st) mutable {
        utils::SetThreadName("signaling");
        RetryConnection(st, std::move(c), std::move(cb));
      });
  return {};
}

void SignalingClient::Disconnect() {
  std::lock_guard l(mu_);
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
  loop_ = std::jthread();
}

void SignalingClient::RetryConnection(std::stop_token stop, target::Config cfg, Callbacks cb) {
  for (;;) {
    logging::Debugf("Trying to connect");
    // Remembers the registration until the connect call returns, so that an attempt which did not
    // register reports no loss.
    bool registered = false;
    auto st = hooks_.connect(
        cfg,
        [&] {
          registered = true;
          backoff_.Reset();
          if (cb.onConnected) cb.onConnected();
        },
        handlers_, stop);
    if (registered && cb.onLost) cb.onLost();
    // Tested after onLost, so a Disconnect also reports the end of a live registration.
    if (stop.stop_requested()) {
      logging::Infof("{}", target::ErrCanceled.text);
      return;
    }
    // Every end of TargetConnect is retried: another target in the process, a failed dial or
    // a lost registration.
    auto d = backoff_.Next();
    logging::Infof("Connection err: {}, trying again in: {}",
                   st ? std::string("none") : st.error().Message(), text::FormatDuration(d));
    if (!hooks_.sleep(d, stop)) return;
  }
}

}  // namespace remoteaccess
