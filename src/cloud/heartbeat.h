// The heartbeat connection: tells the cloud that the site controller is alive and is the one
// judge of whether the site is connected. One timer of the process's scheduler sends a heartbeat
// at once, then 140 s after each outcome, and at once whenever the proxy changes (a proxy
// event wakes it); between heartbeats it holds no thread. From the outcomes it keeps the
// connected property (false at first). Connecting takes one success; disconnecting takes four
// failures in a row while connected (a success while connected starts the count again).
//
//   auto hb = std::make_shared<cloud::HeartbeatConnection>(publisher, proxy->Observe(), reset);
//   hb->StartHeartbeatPublishing();
//   site->RegisterSiteConnection(hb->StatusStream());
//
// Thread safety: the timer's runs (one at a time) are the only writer of the state;
// Connected() and StatusStream() may be called from any thread. The destructor stops the timer
// and waits for a heartbeat in progress, whose exchange the stop ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "cloud/publisher.h"
#include "cloud/timer.h"
#include "eventsource/observable.h"
#include "httpproxy/events.h"

namespace cloud {

// What the entity and log publishers need of the connection.
class connection {
 public:
  virtual ~connection() = default;
  virtual bool Connected() const = 0;
  // Each later change of the state; the current one is Connected().
  virtual eventsource::Stream<bool> StatusStream() const = 0;
};

// The 404 answer of a heartbeat for a site the cloud removed.
struct resetSiteBody {
  std::string SiteID;
};

struct HeartbeatOptions {
  std::string url;  // template of POST "/heartbeats" on the cloud API host
  std::chrono::nanoseconds interval = std::chrono::seconds(140);
  std::size_t max404BodyBytes = 64 << 10;  // a longer 404 body is a failure
  TimerStart timer;                        // empty: the process's scheduler
};

class HeartbeatConnection final : public connection {
 public:
  // proxyEvents: the proxy handler's change stream, subscribed by the caller; resetFunc is kept
  // and not called (the site is not reset when the cloud removed it).
  HeartbeatConnection(std::shared_ptr<const Publisher> publisher,
                      std::shared_ptr<httpproxy::ProxyEventStream> proxyEvents,
                      std::function<errors::Status()> resetFunc, HeartbeatOptions options);
  ~HeartbeatConnection() override;
  HeartbeatConnection(const HeartbeatConnection&) = delete;
  HeartbeatConnection& operator=(const HeartbeatConnection&) = delete;

  // Starts the timer (once) and returns at once.
  void StartHeartbeatPublishing();
  bool Connected() const override;
  eventsource::Stream<bool> StatusStream() const override;

  // One heartbeat: success, or its failure (errSiteRemoved when the cloud removed this site).
  // stop ends the exchange, so that stopping the task never waits for a silent cloud.
  errors::Status publishHeartbeat(std::stop_token stop = {}) const;

 private:
  // One run of the timer: a heartbeat, or the proxy change that woke it; the wait before
  // the next run.
  utils::Scheduler::Next publishHeartbeatsRoutine(std::stop_token stop);
  // Takes a proxy change from the stream when there is one; the next run then sends.
  bool takeProxyChange();
  void record(const errors::Status& outcome, bool firstAttempt);

  std::shared_ptr<const Publisher> heartbeatPublisher_;
  mutable eventsource::Property<bool> connectedProperty_;
  std::shared_ptr<httpproxy::ProxyEventStream> proxyEventStream_;
  std::function<errors::Status()> resetFunc_;
  HeartbeatOptions options_;
  // The timer's own state.
  bool connected_ = false;
  int failures_ = 0;
  bool firstAttempt_ = true;
  bool sendNow_ = true;   // the next run sends (at the start and after a proxy change)
  utils::Periodic task_;  // last: stopped before the members it uses go
};

}  // namespace cloud
