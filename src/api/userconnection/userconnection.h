// The activity register: per user ID, when the user was last active and the end signal of
// the user's current GraphQL WebSocket connection. The first time a register sees a user it
// reports the user as attached (Logger::UserAttached) with the number of users it knows;
// entries are never removed and nobody is reported detached, so a register reports each user
// at most once, however many of the user's first requests arrive together (the check and the
// insertion happen under one holding of the lock). The system keeps two registers: the API
// server's, fed by NewLoggingMiddleware, and the GraphQL handler's, fed by WebsocketRequest.
//
// Thread-safe. Reports run on tasks of the register (never under its lock), so no request
// waits for the system log; a WebSocket connection has one waiting task until it ends. The
// destructor stops and joins those tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/timeutil/time.h"
#include "base/utils/tasks.h"
#include "http/message.h"

namespace userconnection {

// Where a register reports; the system log provides it (LoggerOf).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void UserAttached(std::string_view user_id, std::int64_t count) = 0;
  virtual void UserDetached(std::string_view user_id, const timeutil::Time& last_seen,
                            std::int64_t count) = 0;
};

// A Logger over any handler with the two operations (the system log's Handler).
template <class T>
class LoggerOf : public Logger {
 public:
  explicit LoggerOf(std::shared_ptr<T> target) : target_(std::move(target)) {}
  void UserAttached(std::string_view user_id, std::int64_t count) override {
    target_->UserAttached(user_id, count);
  }
  void UserDetached(std::string_view user_id, const timeutil::Time& last_seen,
                    std::int64_t count) override {
    target_->UserDetached(user_id, last_seen, count);
  }

 private:
  std::shared_ptr<T> target_;
};

struct UserConn {
  // The end signal of the user's most recent WebSocket connection while it is open.
  std::optional<std::stop_token> websocketContext;
  std::chrono::system_clock::time_point lastSeen;
};

class Handler {
 public:
  explicit Handler(std::shared_ptr<Logger> l);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // API activity of the user.
  void APIRequest(const std::string& user_id);
  // A WebSocket connection of the user, open until connection_done fires.
  void WebsocketRequest(std::stop_token connection_done, const std::string& user_id);

  // The user's record, if the register knows the user.
  std::optional<UserConn> Connection(const std::string& user_id) const;

 private:
  // Inserts or refreshes the user under the lock; the count when the user is new.
  std::optional<std::int64_t> Touch(const std::string& user_id,
                                    std::optional<std::stop_token> websocket, const char* context);
  void ReportAttached(std::string user_id, std::int64_t count);
  void websocketUnsubscribeRoutine(std::stop_token stop, std::stop_token connection_done,
                                   const std::string& user_id);

  mutable std::mutex connectionMutex;
  std::map<std::string, UserConn> userConnections;
  std::shared_ptr<Logger> l;
  utils::TaskGroup tasks_{"userconnection"};  // last: stopped before the members the tasks use
};

std::shared_ptr<Handler> NewUserSession(std::shared_ptr<Logger> l);

// Records the API activity of every request that is not a WebSocket upgrade (user ID "" when
// the context has none), then passes it on.
http::Middleware NewLoggingMiddleware(std::shared_ptr<Handler> register_);

}  // namespace userconnection
