#include "httpclient/batch.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "httpclient/transfer.h"

namespace http::client {
namespace {

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Wakes the loop's poll from whichever thread requests a stop.
struct Wake {
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

struct Running {
  std::size_t index = 0;
  Request req;
  std::unique_ptr<detail::Transfer> transfer;
  std::optional<std::stop_callback<Wake>> on_stop;  // the request's own stop
};

// The longest poll: curl drives its own timers (time-outs) only when called, and the
// per-exchange checks (header time-out) run on each call.
constexpr int kMaxPollMs = 1000;

}  // namespace

void FetchHeaders(const Client& client, std::size_t max_in_flight, const NextRequest& next,
                  const HeadersDone& done, std::stop_token stop) {
  const std::size_t bound = std::max<std::size_t>(max_in_flight, 1);
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::size_t index = 0;
  if (!multi) {
    while (auto req = next())
      done(index++, *req, errors::Fail("could not create a curl multi handle"));
    return;
  }
  CURLM* m = multi.get();
  // Declared after the multi handle: every transfer is removed and cleaned up before it.
  std::map<CURL*, std::unique_ptr<Running>> running;
  const Wake wake{m};
  const std::stop_callback on_stop(stop, wake);
  const std::stop_callback on_client_stop(client.options().stop, wake);
  auto stopped = [&] { return stop.stop_requested() || client.options().stop.stop_requested(); };

  auto finish = [&](std::map<CURL*, std::unique_ptr<Running>>::iterator it,
                    std::optional<CURLcode> rc) {
    std::unique_ptr<Running> r = std::move(it->second);
    running.erase(it);
    r->on_stop.reset();
    curl_multi_remove_handle(m, r->transfer->handle());
    auto result = rc ? r->transfer->Finish(*rc) : tl::unexpected(r->transfer->Canceled());
    r->transfer.reset();  // closes the connection before the caller hears of the end
    done(r->index, r->req, std::move(result));
  };

  bool more = true;
  while (!stopped()) {
    while (more && running.size() < bound && !stopped()) {
      std::optional<Request> req = next();
      if (!req) {
        more = false;
        break;
      }
      auto r = std::make_unique<Running>();
      r->index = index++;
      r->req = std::move(*req);
      auto t = detail::TransferAccess::Prepare(client, r->req, Sink{}, /*headers_only=*/true);
      if (!t) {
        done(r->index, r->req, tl::unexpected(t.error()));
        continue;
      }
      if (r->req.stop.stop_requested()) {
        done(r->index, r->req, tl::unexpected((*t)->Canceled()));
        continue;
      }
      r->transfer = std::move(*t);
      CURL* h = r->transfer->handle();
      if (curl_multi_add_handle(m, h) != CURLM_OK) {
        done(r->index, r->req, errors::Fail("could not start a transfer"));
        continue;
      }
      r->on_stop.emplace(r->req.stop, wake);
      running.emplace(h, std::move(r));
    }
    if (running.empty()) break;  // and no more to start

    int active = 0;
    curl_multi_perform(m, &active);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode rc = msg->data.result;
      auto it = running.find(msg->easy_handle);
      if (it != running.end()) finish(it, rc);
    }
    for (auto it = running.begin(); it != running.end();) {
      auto cur = it++;
      if (cur->second->req.stop.stop_requested()) finish(cur, std::nullopt);
    }
    if (more && running.size() < bound) continue;
    if (!running.empty() && !stopped()) curl_multi_poll(m, nullptr, 0, kMaxPollMs, nullptr);
  }
  while (!running.empty()) finish(running.begin(), std::nullopt);
}

}  // namespace http::client
