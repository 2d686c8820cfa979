/*
 * Tracks when each user was last active and reports a user on first sight. API and WebSocket
 * requests both go through Touch, which updates the map under connectionMutex and returns a count
 * when the user is new; the callers hand that count to ReportAttached after the lock is released.
 * A WebSocket request also starts a task that sleeps until the connection ends and then clears the
 * stored token.
 */
#include "api/userconnection/userconnection.h"

#include <fmt/chrono.h>

#include <condition_variable>

#include "api/userauthorization/userauthorization.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace userconnection {

namespace {

// A token whose stop was already requested counts as closed, because the waiting task may not have
// reset it yet.
std::string Describe(const UserConn& c) {
  return fmt::format("{{websocket open: {}, last seen: {}}}",
                     c.websocketContext.has_value() && !c.websocketContext->stop_requested(),
                     c.lastSeen);
}

}  // namespace

Handler::Handler(std::shared_ptr<Logger> logger) : l(std::move(logger)) {}
Handler::~Handler() { tasks_.Stop(); }

std::optional<std::int64_t> Handler::Touch(const std::string& user_id,
                                           std::optional<std::stop_token> websocket,
                                           const char* context) {
  // Lookup, insertion and size share this one lock, so new users get the counts 1, 2, 3 in order
  // of insertion.
  std::lock_guard lock(connectionMutex);
  const auto now = std::chrono::system_clock::now();
  auto it = userConnections.find(user_id);
  if (it != userConnections.end()) {
    // An API request brings no token and leaves the stored one alone; a WebSocket request replaces
    // it.
    if (websocket) {
      logging::Debugf("User {} has been active before the websocket request {}",
                      text::Quote(user_id), Describe(it->second));
      it->second.websocketContext = std::move(websocket);
    }
    it->second.lastSeen = now;
    return std::nullopt;
  }
  if (websocket) {
    logging::Debugf("User {} has NOT been active before the websocket request {}",
                    text::Quote(user_id), context);
  } else {
    logging::Debugf("User has NOT been active before the api request {} {}", Describe(UserConn{}),
                    context);
  }
  userConnections.emplace(user_id, UserConn{std::move(websocket), now});
  return static_cast<std::int64_t>(userConnections.size());
}

void Handler::ReportAttached(std::string user_id, std::int64_t count) {
  // The task owns its copy of the ID, since the request it came from may be over before the task
  // runs.
  tasks_.Spawn([this, user_id = std::move(user_id), count](std::stop_token) {
    if (l) l->UserAttached(user_id, count);
  });
}

void Handler::APIRequest(const std::string& user_id) {
  if (auto count = Touch(user_id, std::nullopt, "(api register)")) ReportAttached(user_id, *count);
}

void Handler::WebsocketRequest(std::stop_token connection_done, const std::string& user_id) {
  if (auto count = Touch(user_id, connection_done, "(websocket register)"))
    ReportAttached(user_id, *count);
  tasks_.Spawn([this, connection_done, user_id](std::stop_token st) {
    websocketUnsubscribeRoutine(st, connection_done, user_id);
  });
}

void Handler::websocketUnsubscribeRoutine(std::stop_token stop, std::stop_token connection_done,
                                          const std::string& user_id) {
  {
    std::mutex m;
    std::condition_variable_any cv;
    // If connection_done has already fired, the callback runs here on this thread and takes m, so
    // m must not be locked before this point.
    std::stop_callback wake(connection_done, [&] {
      std::lock_guard g(m);
      cv.notify_all();
    });
    std::unique_lock g(m);
    // False means the register is stopping while the connection is still open; the record then
    // stays as it is.
    if (!cv.wait(g, stop, [&] { return connection_done.stop_requested(); })) return;
  }
  logging::Infof("Websocket connection closed by userID: {}", text::Quote(user_id));
  std::lock_guard lock(connectionMutex);
  auto it = userConnections.find(user_id);
  if (it == userConnections.end()) return;
  it->second.websocketContext.reset();
  it->second.lastSeen = std::chrono::system_clock::now();
}

// Returns a copy, so the caller can read it without the lock.
std::optional<UserConn> Handler::Connection(const std::string& user_id) const {
  std::lock_guard lock(connectionMutex);
  auto it = userConnections.find(user_id);
  if (it == userConnections.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<Handler> NewUserSession(std::shared_ptr<Logger> l) {
  return std::make_shared<Handler>(std::move(l));
}

http::Middleware NewLoggingMiddleware(std::shared_ptr<Handler> register_) {
  return [register_](http::Handler next) -> http::Handler {
    return [register_, next = std::move(next)](http::Request& req) {
      if (!userauthorization::RequestsWebSocket(req))
        register_->APIRequest(userauthorization::UserIDFromContext(req.context).value_or(""));
      return next(req);
    };
  };
}

}  // namespace userconnection
