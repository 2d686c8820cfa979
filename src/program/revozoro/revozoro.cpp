#include "program/revozoro/revozoro.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "base/log/log.h"
#include "httpclient/client.h"
#include "program/program.h"
#include "program/revozoro/commands.h"
#include "program/revozoro/flags.h"
#include "program/revozoro/run.h"

namespace revozoro {

namespace {

constexpr const char* kServiceName = "VeziVizuzizaraRar";

void MustChdir(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) {
    logger::Fatal(fmt::format("Couldn't change working directory to {}: chdir {}: {}", dir, dir,
                              std::strerror(errno)));
  }
}

bool CoverageRun() {
  const char* v = std::getenv("SC_COVERAGE");
  if (v == nullptr) return false;
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true";
}

// OpenSSL's and curl's global state, set up once before any thread: OpenSSL frees nothing at
// exit, so that leaving the process never races a thread inside a TLS call.
void InitLibraries() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  http::client::GlobalInit();
}

}  // namespace

int StartRevozoro(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (argc > 0) GetFlagSet().SetProgramName(argv[0]);
  if (int code = ParseFlags(args); code >= 0) return code;
  auto [handled, code] = ExecuteFlagCommands();
  if (handled) return code;
  if (!GetFlags().datadir->empty()) MustChdir(*GetFlags().datadir);
  InitLibraries();
  ProgramRevozoro p;
  // Under the service manager the journal hears of the start and the stop too; both modes stop
  // the same way.
  if (!program::IsInteractive() && !CoverageRun()) {
    p.program.serviceLogger = program::NewSyslogServiceLogger(kServiceName);
    if (!p.program.serviceLogger) p.program.serviceLogger = std::make_shared<program::NullLogger>();
    p.program.serviceLogger->Info(fmt::format("Service {} is starting ...", kServiceDisplayName));
  }
  program::StopSignal stop;
  p.Run(stop.Token());
  std::fflush(stdout);
  return 0;
}

}  // namespace revozoro
