// Inside the edge link: the connection writer, the local HTTP client, the answers, the
// chunked-request sessions and the handler's state. Not a public header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/errors/errors.h"
#include "base/utils/pool.h"
#include "httpclient/client.h"
#include "remoteaccess/edgelink/edgelink.h"
#include "remoteaccess/edgelink/messages.h"
#include "remoteaccess/edgelink/vms/vms.h"
#include "remoteaccess/signalingservice/signalingservice.h"

namespace edgelink::detail {

// The connection a request arrived on. Detach (at the disconnect) makes later writes fail
// instead of reaching a connection that is gone.
class Writer {
 public:
  explicit Writer(signalingservice::SignalingServiceWriter* w) : w_(w) {}
  errors::Status Write(std::string_view text);
  void Detach();

 private:
  std::mutex mu_;
  signalingservice::SignalingServiceWriter* w_;
};

// An answer over kMaxAnswerBytes: with skipResponse nothing is sent for it, as for any
// answer the cloud did not ask for.
inline const errors::Sentinel ErrAnswerTooLarge{"response body was too large"};

// A local answer; body nullopt: none at all (the schedule reload's).
struct LocalAnswer {
  int status = 0;
  std::optional<HeaderMap> headers;
  std::optional<std::string> body;
};

// A failure with the status code that comes with it (0: none).
struct Failure {
  errors::Error error;
  int status = 0;
};
using Outcome = tl::expected<LocalAnswer, Failure>;

// The one client of the local services: the site's API only with its pinned certificate.
class LocalClient {
 public:
  explicit LocalClient(const Settings& s);
  // The headers are the cloud's, without the ones the client sets itself; the answer body is
  // read up to kMaxAnswerBytes.
  Outcome Do(const std::string& method, const std::string& url, const HeaderMap& headers,
             std::optional<std::string> body, std::shared_ptr<http::client::Reader> stream,
             std::chrono::milliseconds timeout, std::stop_token stop) const;

 private:
  http::client::Client client_;
};

// The device-access path of a "zemra/..." URL: the prefix (any letter case) removed, dot
// segments resolved, and no decoded segment naming a media stream. Failures carry 403.
tl::expected<std::string, Failure> DevicePath(const std::string& url);

// "connection-refused", "request-timeout", "request-cancelled" or "unexpected".
std::string ErrorKind(const errors::Error& e);

void RespondWithError(Writer& w, const DownlinkRequest& r, const errors::Error& e, int status);
// Sends the answer (nothing with skipResponse). A failure is to be answered with no status.
errors::Status HandleResponse(Writer& w, const DownlinkRequest& r, LocalAnswer& a);

// The handler's state, shared with its tasks.
struct Handler;

// The chunked requests of one connection.
class ChunkSessions {
 public:
  ChunkSessions(std::shared_ptr<Handler> h, std::shared_ptr<Writer> w)
      : h_(std::move(h)), w_(std::move(w)) {}
  void Take(DownlinkRequest chunk);
  void Sweep(std::chrono::steady_clock::time_point now);
  void Count(MessageHandler::Stats& s);

  struct Session;
  // Refuses requests, the oldest first, until bytes more fit in the budget of all sessions.
  void MakeRoom(std::size_t bytes, const std::shared_ptr<Session>& mine);

 private:
  std::shared_ptr<Handler> h_;
  std::shared_ptr<Writer> w_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Shared with the sessions, which may outlive the list (a running request of an ended
  // connection).
  std::shared_ptr<std::atomic<std::size_t>> total_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// One connection's working state (the edge linker).
struct Linker {
  Linker(std::shared_ptr<Handler> h, signalingservice::SignalingServiceWriter& w,
         std::stop_token stop);
  ~Linker();
  std::shared_ptr<Writer> writer;
  ChunkSessions chunks;
  std::jthread sweep;  // last: joined before the rest goes
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

struct Handler : std::enable_shared_from_this<Handler> {
  std::string downlinkAddr, fenkAddr;
  std::shared_ptr<SchedulesUpdater> mes;
  Settings settings;
  LocalClient local;
  vms::UnsupportedVMSClient vms;

  std::mutex mu;  // guards linker, pending counters
  std::shared_ptr<Linker> linker;
  bool inUse = false;
  std::size_t pending = 0, pendingBytes = 0;

  // Last: stopped (and joined) first.
  utils::WorkerPool singles;
  utils::WorkerPool chunked;

  Handler(std::string d, std::string f, std::shared_ptr<SchedulesUpdater> m, Settings s);
  void RunOnly(std::stop_token stop, const std::shared_ptr<Writer>& w, const DownlinkRequest& r);
  Outcome Reload(const DownlinkRequest& r);
  void RunChunked(std::stop_token stop, const std::shared_ptr<Writer>& w,
                  const std::shared_ptr<ChunkSessions::Session>& s);
};

}  // namespace edgelink::detail
