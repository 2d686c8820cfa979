// The two GraphQL WebSocket sub-protocols, independent of any socket library:
// "graphql-transport-ws" (connection_init/ack, ping/pong, subscribe/next/error/complete) and
// the older "graphql-ws" (connection_init/ack, ka, start/data/error/complete/stop,
// connection_terminate). The owner feeds received text messages to OnMessage, calls
// KeepAlive on its timer (every 10 s by default) and OnClose when the socket ends; the
// connection answers through the Sink. No operation runs before an accepted init; the
// init hook may refuse the connection or give the context every operation then runs with.
// Per connection, at most WsOptions::maxSubscriptions operations run at once; messages are
// bounded in size and in JSON nesting (ServiceOptions::maxJsonDepth). Until an init is
// accepted only one connection_init of at most maxInitMessageBytes is taken: anything else
// closes the connection (4400; 4401 for an operation, as graphql-transport-ws defines it)
// unparsed. An accepted init is admitted through WsSink::admit (the shared budget of
// connections); a connection refused there is closed with 1013.
//
// Thread-safety: OnMessage/KeepAlive/OnClose may be called from different threads; Sink
// calls come from those threads and from the subscriptions' event threads, so the Sink must
// be thread-safe. After OnClose returns no subscription sends anything more.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "graphql/service.h"

namespace graphql {

inline constexpr const char* kTransportWsProtocol = "graphql-transport-ws";
inline constexpr const char* kLegacyWsProtocol = "graphql-ws";

struct WsSink {
  std::function<void(std::string text)> send;
  std::function<void(int code, std::string reason)> close;
  // A last message and the close right behind it, with no gap in which the peer's own close
  // could come first. Optional: without it, send and then close.
  std::function<void(std::string text, int code, std::string reason)> sendAndClose;
  // Called once the init is accepted, before the ack; false refuses the connection. Unset:
  // always admitted.
  std::function<bool()> admit;
};

struct WsOptions {
  std::chrono::milliseconds keepAlive = std::chrono::seconds(10);
  size_t maxMessageBytes = 1 << 20;
  // Before an accepted init: the one message taken (connection_init) is at most this long.
  size_t maxInitMessageBytes = 16 << 10;
  // A connection whose init has not come (or not been accepted) by then is closed with
  // 4408 "Connection initialisation timeout".
  std::chrono::milliseconds initTimeout = std::chrono::seconds(10);
  // Operations running at once on one connection; one more gets the protocol's error.
  size_t maxSubscriptions = 100;
  // Called with the connection_init payload (an object, or null) and the upgrade request's
  // context; answers the context of the connection's operations, or the refusal text.
  std::function<tl::expected<std::any, std::string>(const Json& payload,
                                                    const std::any& requestContext)>
      init;
};

class WsConnection {
 public:
  // protocol: one of the two constants above.
  WsConnection(const Service& service, std::string protocol, std::any requestContext,
               WsOptions options, WsSink sink);
  ~WsConnection();

  void OnMessage(std::string_view text);
  void KeepAlive();
  void OnClose();
  bool Closed() const;
  // The owner calls it once initTimeout after the connection opened: closes it unless an
  // init was accepted.
  void InitDeadline();

 private:
  struct Op;
  void Send(const Json& message);
  void SendText(std::string message);  // a message already written as JSON text
  void Close(int code, const std::string& reason);
  void SendAndClose(const Json& message, int code, const std::string& reason);
  void HandleInit(const Json& msg);
  void StartOperation(const std::string& id, const Json& payload);
  void StopOperation(const std::string& id);
  void ReleaseFinished();
  void SendError(const std::string& id, const Json& errors);

  const Service& service_;
  bool legacy_;
  std::any requestContext_;
  WsOptions options_;
  WsSink sink_;
  mutable std::mutex mu_;
  bool initReceived_ = false, accepted_ = false, closed_ = false;
  std::any context_;
  std::map<std::string, std::shared_ptr<Op>> ops_;
  // Subscriptions that ended on their own; released on the connection's thread (a stream
  // must not be destroyed from inside its own callback) at its next message or keep-alive.
  std::vector<std::shared_ptr<Subscription>> finished_;
};

}  // namespace graphql
