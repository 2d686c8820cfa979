/*
 * Takes messages from the signaling connection, picks out the downlink requests and has them
 * answered through that connection's writer. Setup must come first: it makes a Linker, which ties
 * the writer, the chunked requests and a sweeping thread to one connection; OnDisconnect detaches
 * the writer and lets the next Setup in. HandleMessage checks a request on the caller's thread,
 * then hands a chunk to the Linker or queues a single-message request for RunOnly, which finds its
 * target and writes the answer or error. The handler's mutex guards the current Linker, the in-use
 * flag and the pending counts.
 */
#include "remoteaccess/edgelink/edgelink.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "remoteaccess/edgelink/impl.h"
#include "remoteaccess/log/log.h"
#include "remoteaccess/signalingservice/boundedjson.h"

namespace edgelink {

namespace {

// Takes the place of a missing updater. UpdateSchedules succeeds, so a well-formed reload request
// is still answered with 204.
class Nop final : public SchedulesUpdater {
 public:
  void UpdateAllSchedules() override {}
  errors::Status UpdateSchedules(const DeviceIdentity&) override { return {}; }
};

// The last disconnect of any handler of the process (since the epoch); the first set-up of
// the process therefore always reloads every schedule.
std::atomic<std::int64_t> last_disconnect_ns{0};

}  // namespace

std::shared_ptr<SchedulesUpdater> NopSchedulesUpdater() { return std::make_shared<Nop>(); }

namespace detail {

// A null updater is replaced, so mes can be called without a check. The local client reads the
// settings member, because the parameter has been moved from by then. Each pool gets at least one
// thread, even where its setting is 0.
Handler::Handler(std::string d, std::string f, std::shared_ptr<SchedulesUpdater> m, Settings s)
    : downlinkAddr(std::move(d)),
      fenkAddr(std::move(f)),
      mes(m ? std::move(m) : NopSchedulesUpdater()),
      settings(std::move(s)),
      local(settings),
      singles({.threads = std::max<std::size_t>(settings.workers, 1),
               .name = "edgelink",
               .runQueuedAtStop = false}),
      chunked({.threads = std::max<std::size_t>(settings.max_sessions, 1),
               .name = "edgelink-chunked",
               .runQueuedAtStop = false}) {}

// One of deviceId and serialNumber is enough. Failures carry 500 rather than 0, so that
// RespondWithError sends their text to the cloud.
Outcome Handler::Reload(const DownlinkRequest& r) {
  const std::string payload = r.payload.value_or("");
  auto j = signalingservice::ParseJSON(payload);
  std::string id, serial;
  if (j.is_discarded() || !j.is_object())
    return tl::unexpected(
        Failure{errors::Error(fmt::format(
                    "failed to unmarshal: {}, corrId: {}, err: {}", payload, r.correlationId,
                    j.is_discarded() ? "unexpected end of JSON input" : "not a JSON object")),
                500});
  std::string wrong;  // the member that is not a string
  // A missing or null member leaves the output empty and is accepted; another type fails. With
  // {"deviceId": 5} the text in wrong ends in "want a string, got number".
  auto text = [&](const char* k, std::string& out) -> bool {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) {
      wrong = fmt::format("member \"{}\": want a string, got {}", k, it->type_name());
      return false;
    }
    out = it->get<std::string>();
    return true;
  };
  if (!text("deviceId", id) || !text("serialNumber", serial))
    return tl::unexpected(
        Failure{errors::Error(fmt::format("failed to unmarshal: {}, corrId: {}, err: {}", payload,
                                          r.correlationId, wrong)),
                500});
  if (id.empty() && serial.empty())
    return tl::unexpected(Failure{
        errors::Error(fmt::format(
            "missing deviceId and serialNumber in metadata schedule, corrId: {}", r.correlationId)),
        500});
  const auto start = std::chrono::steady_clock::now();
  auto st = mes->UpdateSchedules({.ID = id, .SerialNumber = serial});
  const auto took = text::FormatDuration(std::chrono::steady_clock::now() - start);
  if (!st) {
    ralog::Infof(
        "Failed to handle metadata schedules reload for device: {}, serialNumber: {}, err: {}. "
        "Duration: {}",
        id, serial, st.error().Message(), took);
    return tl::unexpected(
        Failure{errors::Error::WithText(
                    st.error(), fmt::format("failed to update metadata schedules: {}, corrId: {}",
                                            st.error().Message(), r.correlationId)),
                500});
  }
  ralog::Infof(
      "Successfully handled metadata schedules reload for device: {}, serialNumber: {}. Duration: "
      "{}",
      id, serial, took);
  // The header map is empty but present, because HandleResponse adds kSuccessHeader only to a map
  // that exists.
  return LocalAnswer{.status = 204, .headers = HeaderMap{}, .body = std::nullopt};
}

// Runs on a thread of the singles pool. The kinds are tested in order, and a request that fits
// none goes to downlinkAddr.
void Handler::RunOnly(std::stop_token stop, const std::shared_ptr<Writer>& w,
                      const DownlinkRequest& r) {
  Outcome out;
  if (r.IsMetadataEventsReload()) {
    out = Reload(r);
  } else if (r.IsVMSRequest()) {
    auto res = vms.DoRequest(r.url, r.method, r.Header(), r.payload);
    out = tl::unexpected(Failure{res ? errors::Error("unexpected vms answer") : res.error(), 0});
  } else if (r.IsZEMRARequest()) {
    // The path is judged before the address, so a restricted one gets 403 even where the service
    // is not enabled.
    auto path = DevicePath(r.url);
    if (!path)
      out = tl::unexpected(path.error());
    else if (fenkAddr.empty())
      out =
          tl::unexpected(Failure{errors::Error("TARN Device Access Service is not enabled"), 410});
    else
      out = local.Do(r.method, fenkAddr + "/" + *path, r.headers, r.payload, nullptr,
                     settings.request_timeout, stop);
  } else {
    out = local.Do(r.method, downlinkAddr + "/" + r.url, r.headers, r.payload, nullptr,
                   settings.request_timeout, stop);
  }
  if (!out) {
    ralog::Warnf("Failed to DoRequest for request, err: {}", out.error().error.Message());
    // The sender wanted no answer, so an oversized one is no failure to it. Other errors are
    // reported even with skipResponse.
    if (r.skipResponse && out.error().error.Is(ErrAnswerTooLarge)) return;
    RespondWithError(*w, r, out.error().error, out.error().status);
    return;
  }
  if (auto st = HandleResponse(*w, r, *out); !st) {
    ralog::Warnf("Failed to DoRequest for request, err: {}", st.error().Message());
    RespondWithError(*w, r, st.error(), 0);
  }
}

// Belongs to one connection. The chunked requests share the writer held here, so detaching it once
// silences them too.
Linker::Linker(std::shared_ptr<Handler> h, signalingservice::SignalingServiceWriter& w,
               std::stop_token stop)
    : writer(std::make_shared<Writer>(&w)), chunks(h, writer) {
  const auto interval = h->settings.sweep_interval;
  sweep = std::jthread([this, interval](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      std::unique_lock l(m);
      // The predicate is always false, so the wait ends at the interval or on a stop request; its
      // result is dropped and the stop token decides.
      if (cv.wait_for(l, st, interval, [] { return false; }), st.stop_requested()) return;
      chunks.Sweep(std::chrono::steady_clock::now());
    }
  });
  // Must follow the start of the thread: if stop was requested already, the callback runs right
  // here and needs sweep to be set.
  on_stop.emplace(stop, std::function<void()>([this] { sweep.request_stop(); }));
}

Linker::~Linker() {
  // Goes first: destroying a stop callback waits for one running on another thread, so none
  // touches sweep afterwards. The join then ends the thread before the members it uses are
  // destroyed.
  on_stop.reset();
  sweep.request_stop();
  if (sweep.joinable()) sweep.join();
}

}  // namespace detail

struct MessageHandler::Impl : detail::Handler {
  using detail::Handler::Handler;
};

MessageHandler::MessageHandler(std::string downlinkAddr, std::string fenkAddr,
                               std::shared_ptr<SchedulesUpdater> mes, Settings settings)
    : impl_(std::make_shared<Impl>(std::move(downlinkAddr), std::move(fenkAddr), std::move(mes),
                                   std::move(settings))) {}

// Detaches before stopping the pools, so that jobs still running can no longer reach the
// connection. The Linker is taken out under the lock but destroyed after it, since its destructor
// joins a thread.
MessageHandler::~MessageHandler() {
  std::shared_ptr<detail::Linker> linker;
  {
    std::lock_guard l(impl_->mu);
    linker = std::move(impl_->linker);
  }
  if (linker) linker->writer->Detach();
  impl_->singles.Stop();
  impl_->chunked.Stop();
}

// Serves one connection at a time: a second call fails until OnDisconnect clears inUse.
errors::Status MessageHandler::Setup(std::stop_token stop,
                                     signalingservice::SignalingServiceWriter& writer,
                                     const std::string&, const std::string&) {
  std::shared_ptr<detail::Linker> old;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->inUse) return errors::Fail("edgelink message handler is already in use");
    old = std::move(impl_->linker);
    impl_->linker = std::make_shared<detail::Linker>(impl_, writer, stop);
    impl_->inUse = true;
  }
  // Done outside the lock, because this may join the old sweeping thread.
  old.reset();
  const auto now = impl_->settings.now();
  const auto last = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(last_disconnect_ns.load())));
  // The gap must exceed the limit: with a limit of 60 s, a disconnect at 100 s and a set-up at 160
  // s reloads nothing, one at 161 s does.
  if (now - last > impl_->settings.disconnected_limit) impl_->mes->UpdateAllSchedules();
  return {};
}

// The time is stored before inUse is cleared, so the next Setup measures from this disconnect. The
// Linker stays, but its writes fail from here on.
void MessageHandler::OnDisconnect() {
  last_disconnect_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(impl_->settings.now().time_since_epoch())
          .count());
  std::lock_guard l(impl_->mu);
  impl_->inUse = false;
  if (impl_->linker) impl_->linker->writer->Detach();
}

// The flag tells whether the message was a downlink request, the status whether it was accepted; a
// failure of the request itself, later on a worker, goes only to the cloud.
std::pair<bool, errors::Status> MessageHandler::HandleMessage(std::string_view message) {
  std::shared_ptr<detail::Linker> linker;
  {
    std::lock_guard l(impl_->mu);
    linker = impl_->linker;
  }
  if (!linker) return {false, errors::Fail("handler has not been setup")};
  // Parsed once for both: a chunk can be 4 MiB.
  const auto j = signalingservice::ParseJSON(message);
  if (MessageType(j) != "downlinkRequest") return {false, {}};
  DownlinkRequest r;
  if (auto st = DecodeDownlinkRequest(j, r); !st) {
    detail::RespondWithError(*linker->writer, r, st.error(), 0);
    return {true, errors::Wrap(st.error(), "failed to read downlink request msg, err")};
  }
  // Only message 0 is validated, since RunChunked takes the URL, method and headers from it and
  // just the payload from later chunks.
  if (r.seqNumber == 0) {
    if (auto st = Validate(r); !st) {
      detail::RespondWithError(*linker->writer, r, st.error(), 0);
      return {true, st};
    }
  }
  if (!r.IsOnlyMessage()) {
    // Take may block this thread until the running request has read earlier chunks, which holds
    // back further messages.
    linker->chunks.Take(std::move(r));
    return {true, {}};
  }
  // At most `workers` run, `queue` wait (and their bodies are bounded); beyond that the cloud
  // is told to come back later.
  const std::size_t bytes = r.payload ? r.payload->size() : 0;
  bool room = false;
  {
    std::lock_guard l(impl_->mu);
    const auto& s = impl_->settings;
    // With 4 workers and a queue of 8, at most 12 are pending. Below 4 a body of any size gets in;
    // from 4 on, the bytes of running and waiting requests together must stay within queue_bytes.
    room = impl_->pending < s.workers + s.queue &&
           (impl_->pending < s.workers || impl_->pendingBytes + bytes <= s.queue_bytes);
    if (room) {
      ++impl_->pending;
      impl_->pendingBytes += bytes;
    }
  }
  if (!room) {
    errors::Error busy("too many downlink requests in progress");
    detail::RespondWithError(*linker->writer, r, busy, 503);
    return {true, errors::Fail(busy)};
  }
  auto impl = impl_;
  auto w = linker->writer;
  // Holds the handler and the writer itself, so both outlive a change of Linker. The counts are
  // given back only after the answer is written.
  auto job = [impl, w, r = std::move(r), bytes](std::stop_token st) {
    impl->RunOnly(st, w, r);
    std::lock_guard l(impl->mu);
    --impl->pending;
    impl->pendingBytes -= bytes;
  };
  // A refused job never runs, so its share of the counts is returned here.
  if (!impl_->singles.Submit(std::move(job))) {
    std::lock_guard l(impl_->mu);
    --impl_->pending;
    impl_->pendingBytes -= bytes;
  }
  return {true, {}};
}

// The request count covers running and waiting ones. The chunk figures are read later under other
// locks, so the two need not match one instant.
MessageHandler::Stats MessageHandler::Snapshot() {
  Stats s;
  std::shared_ptr<detail::Linker> linker;
  {
    std::lock_guard l(impl_->mu);
    s.requests = impl_->pending;
    linker = impl_->linker;
  }
  if (linker) linker->chunks.Count(s);
  return s;
}

// Does at once what the Linker's thread does at each interval; it needs the steady clock, which
// also stamps the sessions.
void MessageHandler::Sweep() {
  std::shared_ptr<detail::Linker> linker;
  {
    std::lock_guard l(impl_->mu);
    linker = impl_->linker;
  }
  if (linker) linker->chunks.Sweep(std::chrono::steady_clock::now());
}

}  // namespace edgelink
