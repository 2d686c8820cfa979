// RTSP tunnelled in HTTP on one I/O loop for every device: a TunnelLoop runs a few threads
// (two by default) that carry the sockets, deadlines and timers of all tunnels, so that 2,000
// streams cost no thread each. An AsyncTunnel is one attempt's pair of connections (GET side,
// POST side) to one device URL, with the same HTTP digest retry, RTSP digest lines and
// bounds as DigestHandler's blocking sides (see httpnet.h): its two sides share a session of
// their own, not the registry.
//
// Every callback of one tunnel runs on the loop, one at a time (the tunnel's strand); a
// callback may call the tunnel again. Close may be called from any thread; what is pending
// then completes with a failure. TunnelLoop::Stop closes every tunnel, fires every timer as
// cancelled and joins the threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "httpclient/header.h"
#include "metadataevents/httpnet/httpnet.h"

namespace metadataevents::httpnet {

class TunnelLoop {
 public:
  explicit TunnelLoop(std::size_t threads = 2);
  ~TunnelLoop();
  TunnelLoop(const TunnelLoop&) = delete;
  TunnelLoop& operator=(const TunnelLoop&) = delete;
  void Stop();
  bool Stopped() const;
  std::size_t Tunnels() const;  // open tunnels (tests)

  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void Cancel() = 0;  // fn(false) unless it has run already
  };
  // fn(true) on the loop once the delay has passed, fn(false) when cancelled or at Stop (at
  // once when the loop has stopped already). Exactly one call.
  std::shared_ptr<Timer> After(std::chrono::nanoseconds delay, std::function<void(bool)> fn);

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct TunnelRequest {
  std::string url;              // the media URL, http or https
  http::client::Header header;  // both sides' headers ("x-sessioncookie", the capture flag)
  std::string device_id;        // its realm "TARN_<id>" for the synthesized challenge
  std::string username;
  std::function<std::string()> getPassword;  // asked anew at each digest
};

class AsyncTunnel {
 public:
  static std::shared_ptr<AsyncTunnel> Open(TunnelLoop& loop, const Limits& limits,
                                           TunnelRequest request);
  virtual ~AsyncTunnel() = default;

  using StatusFn = std::function<void(errors::Result<int>)>;
  using ReadFn = std::function<void(errors::Result<std::string_view>)>;
  using EndFn = std::function<void(errors::Status)>;

  // Connects the GET side and reads its answer's head, answering one Digest challenge; the
  // status (401 when the answer to the digest is refused too).
  virtual void StartGet(StatusFn done) = 0;
  // After a 200: one read of the GET side's body, at most len bytes; empty at its end. The
  // bytes stay valid until the callback returns.
  virtual void ReadGet(std::size_t len, ReadFn done) = 0;
  // Connects the POST side and writes its head; then the commands given to Send go out, each
  // with its RTSP digest line. done once the side has failed (the device silent included) or
  // the tunnel was closed (an error then too).
  virtual void StartPost(EndFn done) = 0;
  // Queues one RTSP command (plain text); false once the tunnel is closed.
  virtual bool Send(std::string command) = 0;
  virtual void Close() = 0;
};

}  // namespace metadataevents::httpnet
