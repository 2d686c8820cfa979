/*
 * Implements the peer connection and data channel interfaces on GStreamer's webrtcbin and the
 * libnice agent inside it. NewGstAPI yields a factory whose connections each own a pipeline,
 * started by Init before any offer is made. Requests go out as webrtcbin action signals, and their
 * replies are awaited through Promise with a time limit. Events come back on the stack's threads,
 * pass a weak reference, and are mostly queued to one shared loop thread that runs the user's
 * handlers; message bytes skip that queue. Close tears everything down once, and events still
 * queued for a closed connection are dropped.
 */
#include "remoteaccess/webrtcproxy/gst.h"

#define GST_USE_UNSTABLE_API
#include <agent.h>
#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remoteaccess/log/log.h"

namespace webrtcproxy {

std::string_view StateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

namespace {

// The one GLib main loop thread of the process; callbacks are queued onto it in order.
class Loop {
 public:
  static Loop& Get() {
    static Loop loop;
    return loop;
  }
  // From another thread fn is queued and Invoke returns at once. On the loop thread, which owns
  // the context, fn runs before Invoke returns, so a caller there must not hold a lock that fn
  // takes.
  void Invoke(std::function<void()> fn) {
    // Boxed on the heap to pass through a C pointer; the destroy callback below frees it after the
    // single run.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          // Makes the source one-shot; continuing it would run fn again and again.
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  Loop() {
    // Runs before any element can be made, since GstAPI's constructor calls Get first.
    gst_init(nullptr, nullptr);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::jthread([this] {
      // Sources that code on this thread attaches to its default context land on ctx_ rather than
      // on the global context, which nothing here runs.
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    // g_main_context_invoke runs at once when the caller owns the context: make sure the loop
    // thread owns it before anyone invokes.
    while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
  }
  ~Loop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::jthread thread_;
};

// Handlers are connected with a weak reference, so a signal that races with the end of its
// object finds nothing instead of freed memory.
template <class T>
struct Weak {
  std::weak_ptr<T> ref;
  // GLib calls this when the handler is disconnected or the instance dies, so the box lives
  // exactly as long as the connection.
  static void Destroy(gpointer p, GClosure*) { delete static_cast<Weak*>(p); }
};

// The returned id must be kept for g_signal_handler_disconnect. The closure holds only a weak_ptr,
// so connecting does not keep self alive and makes no cycle between the wrapper and the GStreamer
// object.
template <class T>
gulong Connect(gpointer instance, const char* signal, GCallback cb,
               const std::shared_ptr<T>& self) {
  return g_signal_connect_data(instance, signal, cb, new Weak<T>{self}, &Weak<T>::Destroy,
                               GConnectFlags(0));
}

// Gives null once the object's last owner is gone. Otherwise the result keeps the object alive for
// the length of the callback.
template <class T>
std::shared_ptr<T> Lock(gpointer p) {
  return static_cast<Weak<T>*>(p)->ref.lock();
}

// An empty string means success. A null reply gives "no reply", which the set-description callers
// accept, because webrtcbin answers those requests with an empty reply when they succeed.
std::string ErrorText(const GstStructure* reply) {
  if (!reply) return "no reply";
  if (gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "error";
    if (err) g_error_free(err);
    return text;
  }
  return "";
}

// Whole seconds are shortened: 2000 ms gives "2s", while 1500 ms stays "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// A promise waited for on the calling thread (a signaling worker), at most `timeout`: a stack
// that never replies must not hold the worker. After a time-out the promise is interrupted,
// and a late reply is dropped.
struct Promise {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    // The predicate of the wait. Since it is set under mu, a reply that comes before Wait begins
    // is not lost.
    bool changed = false;
  };
  explicit Promise(std::chrono::milliseconds t) : timeout(t) {}
  std::chrono::milliseconds timeout;
  // Must stay declared before p, whose initializer copies it. The promise holds its own
  // shared_ptr, so a change reported after this struct is gone still finds a live State.
  std::shared_ptr<State> state = std::make_shared<State>();
  GstPromise* p = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer d) {
        auto& s = **static_cast<std::shared_ptr<State>*>(d);
        std::lock_guard l(s.mu);
        s.changed = true;
        s.cv.notify_all();
      },
      new std::shared_ptr<State>(state),
      [](gpointer d) { delete static_cast<std::shared_ptr<State>*>(d); });
  bool timed_out = false;
  ~Promise() { gst_promise_unref(p); }
  // The returned structure belongs to the promise and is valid only while this object lives. Null
  // has three causes: a time-out, which also sets timed_out, a promise that ended without a reply,
  // and an empty reply. Callers therefore test timed_out before they read anything into a null.
  const GstStructure* Wait(const char* step) {
    {
      std::unique_lock l(state->mu);
      if (!state->cv.wait_for(l, timeout, [&] { return state->changed; })) {
        // Interrupting runs the change callback on this same thread, and that callback locks mu;
        // holding the lock here would deadlock.
        l.unlock();
        gst_promise_interrupt(p);
        timed_out = true;
        ralog::Warnf("{}", TimedOut(step).Message());
        return nullptr;
      }
    }
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return nullptr;  // answered: no wait
    return gst_promise_get_reply(p);
  }
  errors::Error TimedOut(const char* step) const {
    return errors::Error(
        fmt::format("webrtcbin did not answer {} within {}", step, DurationText(timeout)));
  }
};

// Wraps one webrtcbin channel. Open, close and low-buffer events go through the loop thread, while
// messages are handed over on the thread that emitted them. mu_ guards the handlers and the held
// messages.
class GstDataChannel final : public DataChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Takes over one reference to dc, which the destructor drops. Signals are left to Attach, since
  // shared_from_this does not work before a shared_ptr owns the object.
  GstDataChannel(GstWebRTCDataChannel* dc, std::size_t held_cap) : dc_(dc), held_cap_(held_cap) {
    gchar* label = nullptr;
    g_object_get(dc_, "label", &label, nullptr);
    label_ = label ? label : "";
    g_free(label);
  }
  ~GstDataChannel() override {
    // Disconnecting also frees the Weak boxes. It has to come before the unref, which may destroy
    // dc_.
    for (gulong id : ids_) g_signal_handler_disconnect(dc_, id);
    g_object_unref(dc_);
  }
  void Attach() {
    auto self = shared_from_this();
    ids_.push_back(Connect(dc_, "on-open", G_CALLBACK(&OnOpenCb), self));
    ids_.push_back(Connect(dc_, "on-close", G_CALLBACK(&OnCloseCb), self));
    ids_.push_back(Connect(dc_, "on-error", G_CALLBACK(&OnErrorCb), self));
    ids_.push_back(Connect(dc_, "on-message-data", G_CALLBACK(&OnDataCb), self));
    ids_.push_back(Connect(dc_, "on-message-string", G_CALLBACK(&OnStringCb), self));
    ids_.push_back(Connect(dc_, "on-buffered-amount-low", G_CALLBACK(&OnLowCb), self));
  }

  std::string Label() const override { return label_; }
  bool IsOpen() const override {
    GstWebRTCDataChannelState st{};
    g_object_get(dc_, "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  errors::Status Send(std::string_view bytes) override {
    // g_bytes_new copies, so the caller may reuse its buffer as soon as Send returns.
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(dc_, b, &err);
    g_bytes_unref(b);
    if (!ok) {
      std::string text = err ? err->message : "send failed";
      if (err) g_error_free(err);
      return errors::Fail(text);
    }
    return {};
  }
  std::uint64_t BufferedAmount() const override {
    guint64 n = 0;
    g_object_get(dc_, "buffered-amount", &n, nullptr);
    return n;
  }
  void SetBufferedAmountLowThreshold(std::uint64_t bytes) override {
    g_object_set(dc_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
  }
  // The first handler gets the messages that came before it, in order; they are handed over
  // under the lock so that a message arriving meanwhile waits behind them.
  void OnMessage(std::function<void(std::string_view)> h) override {
    bool overflow = false;
    {
      std::lock_guard l(mu_);
      on_message_ = std::move(h);
      if (!holding_) return;
      holding_ = false;
      overflow = held_overflow_;
      // After an overflow nothing is replayed: the stream has a gap, and a partial prefix would
      // pass for valid data.
      if (on_message_ && !overflow)
        for (const auto& m : held_) on_message_(m);
      held_.clear();
      held_.shrink_to_fit();
    }
    if (overflow) {
      ralog::Warnf("{}: more than {} bytes came before the channel was bridged, closing it", label_,
                   held_cap_);
      // Called after the lock is released, as closing can lead to handlers that need mu_.
      Close();
    }
  }
  void OnOpen(std::function<void()> h) override {
    std::lock_guard l(mu_);
    on_open_ = std::move(h);
  }
  void OnClose(std::function<void()> h) override {
    std::lock_guard l(mu_);
    on_close_ = std::move(h);
  }
  void OnBufferedAmountLow(std::function<void()> h) override {
    std::lock_guard l(mu_);
    on_low_ = std::move(h);
  }
  void Close() override {
    // Only the first call reaches the stack; repeats, also from other threads, do nothing.
    if (closed_.exchange(true)) return;
    gst_webrtc_data_channel_close(dc_);
  }

 private:
  // The handler is looked up when the loop runs the task, not when the signal fires, so one
  // installed in between still gets the event. The captured self keeps the channel alive until
  // then.
  void Deliver(std::function<void()> GstDataChannel::*member) {
    Loop::Get().Invoke([self = shared_from_this(), member] {
      std::function<void()> h;
      {
        std::lock_guard l(self->mu_);
        // Copied out so that the handler runs unlocked and can replace handlers or close the
        // channel.
        h = (*self).*member;
      }
      if (h) h();
    });
  }
  static void OnOpenCb(GstWebRTCDataChannel*, gpointer p) {
    if (auto s = Lock<GstDataChannel>(p)) s->Deliver(&GstDataChannel::on_open_);
  }
  static void OnCloseCb(GstWebRTCDataChannel*, gpointer p) {
    if (auto s = Lock<GstDataChannel>(p)) s->Deliver(&GstDataChannel::on_close_);
  }
  static void OnErrorCb(GstWebRTCDataChannel*, GError* e, gpointer p) {
    if (auto s = Lock<GstDataChannel>(p))
      ralog::Debugf("{} data channel error: {}", s->label_, e ? e->message : "");
  }
  static void OnLowCb(GstWebRTCDataChannel*, gpointer p) {
    if (auto s = Lock<GstDataChannel>(p)) s->Deliver(&GstDataChannel::on_low_);
  }
  // Either holds the bytes or passes them on at once, in the caller's thread. The view is valid
  // only during the call, so a handler that needs the bytes later must copy them.
  void Message(std::string_view bytes) {
    std::function<void(std::string_view)> h;
    {
      std::lock_guard l(mu_);
      if (holding_) {
        // A remote channel's first message can come before its handler is installed on the
        // loop thread (the peer writes as soon as the channel is open).
        if (held_bytes_ + bytes.size() > held_cap_) {
          held_overflow_ = true;
        } else if (!held_overflow_) {
          held_.emplace_back(bytes);
          held_bytes_ += bytes.size();
        }
        return;
      }
      h = on_message_;
    }
    if (h) h(bytes);
  }
  static void OnDataCb(GstWebRTCDataChannel*, GBytes* data, gpointer p) {
    auto s = Lock<GstDataChannel>(p);
    if (!s || !data) return;
    gsize n = 0;
    const auto* d = static_cast<const char*>(g_bytes_get_data(data, &n));
    // An empty GBytes can yield a null pointer, so it is replaced by an empty literal of length 0.
    s->Message(std::string_view(d ? d : "", n));
  }
  static void OnStringCb(GstWebRTCDataChannel*, const gchar* str, gpointer p) {
    auto s = Lock<GstDataChannel>(p);
    if (!s || !str) return;
    s->Message(str);
  }

  GstWebRTCDataChannel* dc_;
  std::string label_;
  std::vector<gulong> ids_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::function<void(std::string_view)> on_message_;
  std::function<void()> on_open_, on_close_, on_low_;
  const std::size_t held_cap_;
  // Turns false once and never back. From then on a message that finds no handler is dropped
  // instead of held.
  bool holding_ = true;  // until the first OnMessage
  bool held_overflow_ = false;
  std::size_t held_bytes_ = 0;
  std::vector<std::string> held_;
};

// The way to make a channel: construct, then Attach. The reference to dc passes to the wrapper.
std::shared_ptr<GstDataChannel> WrapChannel(GstWebRTCDataChannel* dc, std::size_t held_cap) {
  auto c = std::make_shared<GstDataChannel>(dc, held_cap);
  c->Attach();
  return c;
}

std::string CandidateType(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "unknown";
}

// Builds an id from side, address and port, such as "local-<ip>-50000", so that a pair can name
// its candidates. A UDP candidate on IPv6 gives the network type "udp6"; every transport other
// than UDP counts as "tcp".
CandidateStats Describe(const NiceCandidate* c, const char* side) {
  CandidateStats s;
  char ip[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, ip);
  s.address = ip;
  s.id = fmt::format("{}-{}-{}", side, ip, nice_address_get_port(&c->addr));
  s.candidateType = CandidateType(c->type);
  const bool udp = c->transport == NICE_CANDIDATE_TRANSPORT_UDP;
  const bool v6 = nice_address_ip_version(&c->addr) == 6;
  s.networkType = std::string(udp ? "udp" : "tcp") + (v6 ? "6" : "4");
  return s;
}

// "stun:host:port" -> "stun://host:port"; turn URLs carry the credentials.
std::string StunURI(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return "";
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  return url.substr(0, colon) + "://" + rest;
}

// With no extra characters allowed, everything outside letters, digits and "-._~" is
// percent-encoded. A ':' or '@' in a credential would otherwise be read as a separator of the URI.
std::string Escape(const std::string& s) {
  gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out = e ? e : "";
  g_free(e);
  return out;
}

std::string TurnURI(const std::string& url, const ICEServer& server) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return "";
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  return url.substr(0, colon) + "://" + Escape(server.username) + ":" + Escape(server.credential) +
         "@" + rest;
}

// sctpenc holds its streaming thread (and that thread's pad lock) while the peer's window is
// full, which would block the state change to NULL forever when the peer stopped reading:
// flushing its sink pads releases the thread first.
void UnblockSctp(GstElement* pipeline) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue v = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &v)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&v));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && g_strcmp0(GST_OBJECT_NAME(f), "sctpenc") == 0) {
          gst_element_foreach_sink_pad(
              e,
              [](GstElement*, GstPad* pad, gpointer) -> gboolean {
                gst_pad_send_event(pad, gst_event_new_flush_start());
                return TRUE;
              },
              nullptr);
        }
        // Drops the iterator's reference to the element and readies v for the next step.
        g_value_reset(&v);
        break;
      }
      case GST_ITERATOR_RESYNC:
        // The bin's contents changed during the walk, which starts over; a pad may then receive
        // flush-start twice.
        gst_iterator_resync(it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&v);
  gst_iterator_free(it);
}

// Owns the pipeline, an extra reference to webrtcbin and a reference to its ICE agent. mu_ guards
// the handlers and mids_; the atomic closed_ lets Close take effect once and stops late events.
class GstPeerConnection final : public PeerConnection,
                                public std::enable_shared_from_this<GstPeerConnection> {
 public:
  GstPeerConnection() = default;
  ~GstPeerConnection() override { (void)Close(); }

  // Needs an object already owned by a shared_ptr, because the signal handlers take a weak
  // reference to it. On failure the caller runs Close, which copes with members that are still
  // null.
  errors::Status Init(const Configuration& config, const std::optional<ProxySettings>& proxy,
                      const StackSettings& settings) {
    held_cap_ = settings.heldMessageBytes;
    step_timeout_ = settings.stepTimeout;
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) {
      if (webrtc_) gst_object_unref(webrtc_);
      webrtc_ = nullptr;
      return errors::Fail("webrtcbin is not available");
    }
    // The element starts with a floating reference that gst_bin_add takes over. This second one
    // keeps webrtc_ valid after the pipeline is released, until Close drops it.
    gst_object_ref(webrtc_);  // ours beside the pipeline's
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (config.iceTransportPolicy == ICETransportPolicy::kRelay)
      g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    bool stun_set = false;
    for (const auto& server : config.iceServers) {
      for (const auto& url : server.urls) {
        // Every TURN URL is added, but only the first "stun:" URL is used; other schemes are
        // skipped silently.
        if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) {
          gboolean ok = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", TurnURI(url, server).c_str(), &ok);
          // Logs the configured url rather than the composed URI, which contains the credentials.
          if (!ok) ralog::Warnf("TURN server not usable: {}", url);
        } else if (url.rfind("stun:", 0) == 0 && !stun_set) {
          g_object_set(webrtc_, "stun-server", StunURI(url).c_str(), nullptr);
          stun_set = true;  // webrtcbin takes one STUN server
        }
      }
    }
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      // The property read returns a new reference, which Close releases.
      g_object_get(ice, "agent", &agent_, nullptr);
      g_object_unref(ice);
    }
    if (agent_) {
      g_object_set(agent_, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
      for (const auto& a : settings.extraLocalAddresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        // A string that does not parse as an IP address is skipped without failing the setup.
        if (nice_address_set_from_string(&addr, a.c_str()))
          nice_agent_add_local_address(agent_, &addr);
      }
      if (proxy) {
        g_object_set(agent_, "proxy-type", NICE_PROXY_TYPE_HTTP, "proxy-ip", proxy->ip.c_str(),
                     "proxy-port", static_cast<guint>(proxy->port), nullptr);
        if (!proxy->username.empty())
          g_object_set(agent_, "proxy-username", proxy->username.c_str(), "proxy-password",
                       proxy->password.c_str(), nullptr);
      }
    }
    // Connected before the state change below, so that no event of the starting element is missed.
    auto self = shared_from_this();
    ids_.push_back(Connect(webrtc_, "on-ice-candidate", G_CALLBACK(&OnCandidateCb), self));
    ids_.push_back(
        Connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&OnGatheringCb), self));
    ids_.push_back(
        Connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(&OnICEStateCb), self));
    ids_.push_back(Connect(webrtc_, "notify::connection-state", G_CALLBACK(&OnStateCb), self));
    ids_.push_back(Connect(webrtc_, "on-data-channel", G_CALLBACK(&OnDataChannelCb), self));
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return errors::Fail("failed to start webrtcbin");
    return {};
  }

  void OnICECandidate(std::function<void(std::optional<ICECandidate>)> h) override {
    std::lock_guard l(mu_);
    on_candidate_ = std::move(h);
  }
  void OnICEConnectionStateChange(std::function<void(std::string_view)> h) override {
    std::lock_guard l(mu_);
    on_ice_state_ = std::move(h);
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> h) override {
    std::lock_guard l(mu_);
    on_state_ = std::move(h);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> h) override {
    std::lock_guard l(mu_);
    on_channel_ = std::move(h);
  }

  // The channel exists at once but opens later, so callers wait for OnOpen or check IsOpen before
  // sending.
  errors::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label) override {
    if (closed_) return errors::Fail("peer connection is closed");
    GstWebRTCDataChannel* dc = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &dc);
    if (!dc) return errors::Fail("webrtcbin refused the data channel");
    return WrapChannel(dc, held_cap_);
  }

  // Runs two awaited steps, create-offer and set-local-description, so it can block for up to
  // twice the step time-out. The returned text is the offer as created, without candidates found
  // later, which arrive through OnICECandidate.
  errors::Result<std::string> CreateOfferAndSetLocal() override {
    GstWebRTCSessionDescription* offer = nullptr;
    {
      Promise pr(step_timeout_);
      g_signal_emit_by_name(webrtc_, "create-offer", nullptr, pr.p);
      const GstStructure* reply = pr.Wait("create-offer");
      if (pr.timed_out) return errors::Fail(pr.TimedOut("create-offer"));
      if (!reply) return errors::Fail("no offer");
      if (auto e = ErrorText(reply); !e.empty()) return errors::Fail(e);
      // Copies the description out of the reply, which dies with the promise at the end of this
      // block.
      gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    if (!offer) return errors::Fail("no offer");
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    {
      // The mids are stored before set-local-description, because that step starts gathering and
      // OnCandidateCb looks up a candidate's mid by its m-line index.
      std::lock_guard l(mu_);
      for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
        const char* mid =
            gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer->sdp, i), "mid");
        mids_.push_back(mid ? mid : "");
      }
    }
    Promise pr(step_timeout_);
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, pr.p);
    const GstStructure* reply = pr.Wait("set-local-description");
    gst_webrtc_session_description_free(offer);
    if (pr.timed_out) return errors::Fail(pr.TimedOut("set-local-description"));
    // A time-out also yields a null reply, so it has to be ruled out above before "no reply" can
    // count as success.
    if (auto e = ErrorText(reply); !e.empty() && e != "no reply") return errors::Fail(e);
    return sdp;
  }

  // Blocks until webrtcbin answers or the step time-out passes. Text that does not parse, or that
  // has no media section, is refused before webrtcbin sees it.
  errors::Status SetRemoteAnswer(const std::string& sdp) override {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                     static_cast<guint>(sdp.size()), msg) != GST_SDP_OK ||
        gst_sdp_message_medias_len(msg) == 0) {
      gst_sdp_message_free(msg);
      return errors::Fail("the answer is not a usable SDP");
    }
    // Takes ownership of msg, so from here only the description is freed.
    GstWebRTCSessionDescription* answer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    Promise pr(step_timeout_);
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, pr.p);
    const GstStructure* reply = pr.Wait("set-remote-description");
    gst_webrtc_session_description_free(answer);
    if (pr.timed_out) return errors::Fail(pr.TimedOut("set-remote-description"));
    if (auto e = ErrorText(reply); !e.empty() && e != "no reply") return errors::Fail(e);
    // An empty reply does not prove success, so the property is read back as well.
    if (!HasRemoteDescription()) return errors::Fail("the answer was not applied");
    return {};
  }

  bool HasRemoteDescription() const override {
    if (!webrtc_) return false;
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc_, "remote-description", &d, nullptr);
    if (!d) return false;
    gst_webrtc_session_description_free(d);
    return true;
  }

  // Success means only that the candidate was handed over, since the signal returns no verdict. A
  // missing m-line index becomes 0, and sdpMid is not consulted.
  errors::Status AddICECandidate(const ICECandidateInit& c) override {
    if (closed_) return errors::Fail("peer connection is closed");
    std::string text = c.candidate;
    if (text.rfind("a=", 0) == 0) text = text.substr(2);
    g_signal_emit_by_name(webrtc_, "add-ice-candidate",
                          static_cast<guint>(c.sdpMLineIndex.value_or(0)), text.c_str());
    return {};
  }

  // Gives an empty report until a pair is selected, and after Close. Otherwise it holds one pair
  // and its two candidates, tied together by the ids from Describe.
  StatsReport GetStats() override {
    StatsReport r;
    if (!agent_ || closed_) return r;
    // One bundled transport: the first stream that has a selected pair.
    for (guint stream = 1; stream <= 4; ++stream) {
      NiceCandidate* local = nullptr;
      NiceCandidate* remote = nullptr;
      if (!nice_agent_get_selected_pair(agent_, stream, 1, &local, &remote) || !local || !remote)
        continue;
      auto l = Describe(local, "local");
      auto rm = Describe(remote, "remote");
      r.pairs.push_back({.state = "succeeded",
                         .nominated = true,
                         .localCandidateId = l.id,
                         .remoteCandidateId = rm.id});
      r.candidates.push_back(std::move(l));
      r.candidates.push_back(std::move(rm));
      break;
    }
    return r;
  }

  // Later calls return success at once, possibly while the first is still at work. Setting closed_
  // first makes queued deliveries turn into no-ops.
  errors::Status Close() override {
    if (closed_.exchange(true)) return {};
    if (webrtc_) {
      // Done before the teardown, so the state changes it causes are not reported.
      for (gulong id : ids_) g_signal_handler_disconnect(webrtc_, id);
      ids_.clear();
    }
    if (pipeline_) {
      UnblockSctp(pipeline_);
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
      pipeline_ = nullptr;
    }
    if (agent_) {
      g_object_unref(agent_);
      agent_ = nullptr;
    }
    if (webrtc_) {
      gst_object_unref(webrtc_);
      webrtc_ = nullptr;
    }
    std::lock_guard l(mu_);
    // Clearing the handlers releases whatever they captured, which may include owners of this
    // connection.
    on_candidate_ = nullptr;
    on_ice_state_ = nullptr;
    on_state_ = nullptr;
    on_channel_ = nullptr;
    return {};
  }

 private:
  // Queues fn with a strong reference, so the connection outlives the task. closed_ is tested when
  // the task runs, so an event queued before Close is not reported after it.
  template <class F>
  void Deliver(F fn) {
    Loop::Get().Invoke([self = shared_from_this(), fn = std::move(fn)]() mutable {
      if (!self->closed_) fn(*self);
    });
  }
  static void OnCandidateCb(GstElement*, guint mline, gchar* candidate, gpointer p) {
    auto s = Lock<GstPeerConnection>(p);
    if (!s || !candidate) return;
    ICECandidate c;
    c.init.candidate = candidate;
    if (c.init.candidate.rfind("a=", 0) == 0) c.init.candidate = c.init.candidate.substr(2);
    if (c.init.candidate.empty()) return;  // the end of gathering comes from the state
    c.init.sdpMLineIndex = static_cast<std::uint16_t>(mline);
    {
      std::lock_guard l(s->mu_);
      // An index beyond the recorded sections leaves sdpMid unset.
      if (mline < s->mids_.size()) c.init.sdpMid = s->mids_[mline];
    }
    // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ ..."
    std::vector<std::string> f;
    std::string cur;
    // Splits at each single space: "candidate:1 1 UDP 100 host 9 typ host" gives eight fields,
    // with the address in f[4]. Two spaces in a row would give an empty field and shift the index.
    for (char ch : c.init.candidate) {
      if (ch == ' ') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    f.push_back(cur);
    if (f.size() > 4) c.address = f[4];
    s->Deliver([c = std::move(c)](GstPeerConnection& pc) {
      std::function<void(std::optional<ICECandidate>)> h;
      {
        std::lock_guard l(pc.mu_);
        h = pc.on_candidate_;
      }
      if (h) h(c);
    });
  }
  static void OnGatheringCb(GstElement* e, GParamSpec*, gpointer p) {
    auto s = Lock<GstPeerConnection>(p);
    if (!s) return;
    GstWebRTCICEGatheringState st{};
    g_object_get(e, "ice-gathering-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    s->Deliver([](GstPeerConnection& pc) {
      std::function<void(std::optional<ICECandidate>)> h;
      {
        std::lock_guard l(pc.mu_);
        h = pc.on_candidate_;
      }
      // An empty optional marks the end of candidates. It takes the same queue, so it follows the
      // candidates queued before it.
      if (h) h(std::nullopt);
    });
  }
  static void OnICEStateCb(GstElement* e, GParamSpec*, gpointer p) {
    auto s = Lock<GstPeerConnection>(p);
    if (!s) return;
    GstWebRTCICEConnectionState st{};
    g_object_get(e, "ice-connection-state", &st, nullptr);
    // Indexed by the GStreamer enum value, so the order must match it: 4 is "failed" and 5
    // "disconnected". The bound 7 is the table's length and has to change with it.
    static constexpr const char* kNames[] = {"new",    "checking",     "connected", "completed",
                                             "failed", "disconnected", "closed"};
    std::string name = static_cast<unsigned>(st) < 7 ? kNames[st] : "unknown";
    s->Deliver([name](GstPeerConnection& pc) {
      std::function<void(std::string_view)> h;
      {
        std::lock_guard l(pc.mu_);
        h = pc.on_ice_state_;
      }
      if (h) h(name);
    });
  }
  static void OnStateCb(GstElement* e, GParamSpec*, gpointer p) {
    auto s = Lock<GstPeerConnection>(p);
    if (!s) return;
    GstWebRTCPeerConnectionState st{};
    // Read here and passed by value, because the property may have moved on by the time the loop
    // runs the handler.
    g_object_get(e, "connection-state", &st, nullptr);
    PeerConnectionState mapped = PeerConnectionState::kNew;
    switch (st) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        mapped = PeerConnectionState::kNew;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        mapped = PeerConnectionState::kConnecting;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        mapped = PeerConnectionState::kConnected;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        mapped = PeerConnectionState::kDisconnected;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        mapped = PeerConnectionState::kFailed;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        mapped = PeerConnectionState::kClosed;
        break;
    }
    s->Deliver([mapped](GstPeerConnection& pc) {
      std::function<void(PeerConnectionState)> h;
      {
        std::lock_guard l(pc.mu_);
        h = pc.on_state_;
      }
      if (h) h(mapped);
    });
  }
  static void OnDataChannelCb(GstElement*, GstWebRTCDataChannel* dc, gpointer p) {
    auto s = Lock<GstPeerConnection>(p);
    if (!s || !dc) return;
    // Wrapped here so that messages arriving before the user's handler runs are held for it.
    g_object_ref(dc);
    // The wrapper's destructor drops a reference, so one of our own is taken above. If no handler
    // is installed or the connection closes first, the queued task holds the last owner and the
    // wrapper ends with it.
    auto channel = WrapChannel(dc, s->held_cap_);
    s->Deliver([channel](GstPeerConnection& pc) {
      std::function<void(std::shared_ptr<DataChannel>)> h;
      {
        std::lock_guard l(pc.mu_);
        h = pc.on_channel_;
      }
      if (h) h(channel);
    });
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  NiceAgent* agent_ = nullptr;
  std::size_t held_cap_ = 0;
  std::chrono::milliseconds step_timeout_{0};
  std::vector<gulong> ids_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<std::string> mids_;
  std::function<void(std::optional<ICECandidate>)> on_candidate_;
  std::function<void(std::string_view)> on_ice_state_;
  std::function<void(PeerConnectionState)> on_state_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;
};

class GstAPI final : public API {
 public:
  // Starts the loop thread and GStreamer up front, before the first connection is made.
  explicit GstAPI(StackSettings s) : settings_(std::move(s)) { Loop::Get(); }
  errors::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      const Configuration& config, const std::optional<ProxySettings>& proxy) override {
    auto pc = std::make_shared<GstPeerConnection>();
    if (auto st = pc->Init(config, proxy, settings_); !st) {
      (void)pc->Close();
      return errors::Fail(st.error());
    }
    return pc;
  }

 private:
  StackSettings settings_;
};

}  // namespace

// The settings are kept by the returned object and apply to every connection it makes.
std::shared_ptr<API> NewGstAPI(StackSettings settings) {
  return std::make_shared<GstAPI>(std::move(settings));
}

}  // namespace webrtcproxy
