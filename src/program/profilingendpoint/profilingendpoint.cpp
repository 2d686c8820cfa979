/*
 * Serves the profiling pages over HTTP when the environment asks for it, and answers a failure to
 * listen or a later serving error with a restart of the service. StartIfEnabled reads the settings
 * and spawns Serve as a task. Serve waits for a stop or an error, shuts the server down and calls
 * Restart only after an error.
 */
#include "program/profilingendpoint/profilingendpoint.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/log/log.h"
#include "base/utils/settings.h"
#include "http/server.h"
#include "profiling/pages.h"
#include "restart/restart.h"

namespace profilingendpoint {

namespace {

constexpr const char* kVariable = "SC_PROFILING";

void Restart(const Options& o, const std::string& err, std::stop_token stop) {
  logging::Errorf("Could not bind pprof port {}, sleep and restart, err: {}", o.port, err);
  if (o.restart) {
    o.restart(kRestartAfter, stop);
  } else {
    restart::MustRestartServiceWithTimeout(kRestartAfter, stop);
  }
}

}  // namespace

bool Enabled() {
  std::string v = utils::Getenv(kVariable);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true";
}

void Serve(std::stop_token stop, Options o) {
  logging::Infof("{}=true, exposing pprof interface on port {}", kVariable, o.port);
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> failed;
  http::ServerOptions so;
  so.host = o.host;
  so.port = o.port;
  // Writes to locals of Serve, which are declared before the server and so outlive it.
  so.on_serve_error = [&](const errors::Error& e) {
    std::lock_guard l(mu);
    failed = e.Message();
    cv.notify_all();
  };
  auto server = http::Server::Listen(so, profiling::Pages({.max_seconds = o.max_profile}));
  if (!server) return Restart(o, server.error().Message(), stop);
  if (o.listening) o.listening((*server)->Port());
  std::optional<std::string> err;
  {
    std::unique_lock l(mu);
    // Also returns on a stop; failed is then still empty and no restart follows.
    cv.wait(l, stop, [&] { return failed.has_value(); });
    err = failed;
  }
  (void)(*server)->Shutdown(std::chrono::seconds(1));
  if (err) Restart(o, *err, stop);
}

void StartIfEnabled(utils::TaskGroup& tasks) {
  if (!Enabled()) return;
  Options o;
  std::chrono::milliseconds max = o.max_profile;
  utils::ReadPositiveSetting(utils::Getenv, "TARN_SC_PROFILING_MAX_DURATION", max);
  o.max_profile = std::chrono::duration_cast<std::chrono::seconds>(max);
  // The cast rounds down, so 500 ms becomes 0 and is raised to 1 s.
  if (o.max_profile.count() < 1) o.max_profile = std::chrono::seconds(1);
  tasks.Spawn([o](std::stop_token st) { Serve(st, o); });
}

}  // namespace profilingendpoint
