#include "program/revozoro/revozoro.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "program/program.h"
#include "program/revozoro/commands.h"
#include "program/revozoro/flags.h"
#include "program/revozoro/run.h"

namespace revozoro {

namespace {

constexpr const char* kServiceName = "VeziVizuzizaraRar";
constexpr const char* kServiceDisplayName = "Tarn Site Controller Service";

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

// The service manager runs the process: Start runs `run` in the background, the stop request
// (SIGTERM or SIGINT) calls Stop, and the process then exits with code 0.
void RunAsService(ProgramRevozoro& p) {
  p.program.serviceLogger = program::NewSyslogServiceLogger(kServiceName);
  if (!p.program.serviceLogger) p.program.serviceLogger = std::make_shared<program::NullLogger>();
  p.program.serviceLogger->Info(fmt::format("Service {} is starting ...", kServiceDisplayName));
  std::thread runner([&p] { p.Run(); });
  runner.detach();  // the process ends with exit code 0 on the stop request, not with run
  program::WaitForSignals({SIGTERM, SIGINT}, nullptr);
  std::string msg = fmt::format("Service {} is stopping", kServiceDisplayName);
  p.program.serviceLogger->Info(msg);
  logging::Infof("{}", msg);
}

}  // namespace

int StartRevozoro(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (argc > 0) GetFlagSet().SetProgramName(argv[0]);
  if (int code = ParseFlags(args); code >= 0) return code;
  auto [handled, code] = ExecuteFlagCommands();
  if (handled) return code;
  if (!GetFlags().datadir->empty()) MustChdir(*GetFlags().datadir);
  ProgramRevozoro p;
  if (!program::IsInteractive() && !CoverageRun()) {
    RunAsService(p);
    std::fflush(stdout);
    std::_Exit(0);
  }
  program::StopSignal stop;
  p.Run(stop.Token());
  return 0;
}

}  // namespace revozoro
