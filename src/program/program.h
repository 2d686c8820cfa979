// Process-level services of the service host: the run mode, the main wait on the interrupt
// signal, the logging set-up and the service manager's logger.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/log/logger/logger.h"
#include "config/config.h"

namespace program {

// A one-shot signal that carries no value; Close() wakes every waiter. Thread-safe.
class Done {
 public:
  Done();
  ~Done();
  Done(const Done&) = delete;
  Done& operator=(const Done&) = delete;
  void Close();
  bool IsClosed() const;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// The service manager's own logger (the journal through syslog under systemd).
class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual void Error(const std::string& msg) = 0;
  virtual void Warning(const std::string& msg) = 0;
  virtual void Info(const std::string& msg) = 0;
};
class NullLogger : public ServiceLogger {
 public:
  void Error(const std::string&) override {}
  void Warning(const std::string&) override {}
  void Info(const std::string&) override {}
};
std::shared_ptr<ServiceLogger> NewSyslogServiceLogger(const std::string& ident);

struct Program {
  std::shared_ptr<ServiceLogger> serviceLogger;
  // Waits for SIGINT or for done (null: the signal alone). True when the signal ended it.
  bool WaitForExit(const Done* done);
  // Waits for done (null: never) or for a stop on the token (the process's stop signal); true
  // when the stop ended it. A closed done returns false at once.
  bool WaitForExit(const Done* done, std::stop_token stop);
};

// The process's stop signal: from construction on, the first SIGINT or SIGTERM (also one held
// pending before) requests the stop on Token(), so that every wait of the start-up that takes
// the token ends at once. The destructor ends the watch. Token() is safe from any thread.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  Done closed_;
  std::jthread watch_;
};

// Waits until one of the signals arrives or done closes; true for a signal. The signals get
// handlers only while someone waits on them, so their default actions stay otherwise.
bool WaitForSignals(std::initializer_list<int> signals, const Done* done);

// From now on the signal no longer ends the process by its default action: it waits, pending,
// for the next WaitForSignals on it. For the start-up, so that an interrupt arriving before the
// main wait still ends the process through it.
void HoldSignal(int sig);

// False when the service manager started the process.
bool IsInteractive();

// The full logger (console, sitectrl.log, memory) at the level of TARN_RIVIZEZOZUD_LOG_LEVEL;
// under the service manager standard error goes to sitectrl.log.err, whose leftover text from
// the previous run is logged and kept as the panic text of the returned memory sink.
std::shared_ptr<logger::MemLogger> InitLogging(const config::Manifest& manifest);
std::shared_ptr<logger::MemLogger> SetupLogger(logger::LogLevel level);
// Logs and keeps the previous run's standard-error text, then redirects standard error there.
void EnablePanicToLogHandling(logger::MemLogger& mem, const std::string& path);
errors::Status RedirectStandardErrorToFile(const std::string& path);

}  // namespace program
