/*
 * Carries out the one-shot commands of the command line and yields an exit code for them. Execute
 * tests the parsed flags from top to bottom and returns with the first that is set, paired with
 * true; the pair (false, 0) means that no command was given. Most of the work is passed to the
 * component concerned, and the helpers here cover what needs printing or a stop signal.
 */
#include "program/revozoro/commands.h"

#include <cstdio>
#include <limits>

#include "base/log/log.h"
#include "base/log/logger/logger.h"
#include "cloud/networkcheck.h"
#include "config/config.h"
#include "database/database.h"
#include "installation/installation.h"
#include "pkg/scdiscovery/discover.h"
#include "program/cloudenv.h"
#include "program/program.h"
#include "program/revozoro/flags.h"
#include "provisioning/provisioning.h"
#include "systemreport/systemreport.h"

namespace revozoro {

namespace {

// Prints one line for each result. An unreachable address shows in its line and not in the exit
// code, which is 0 either way.
int RunCheckNetwork(const std::string& proxy) {
  const auto results = proxy.empty()
                           ? cloud::CheckNetworkStatus(program::HealthURL())
                           : cloud::CheckNetworkStatusWithProxy(program::HealthURL(), proxy);
  for (const auto& r : results) std::fputs((cloud::FormatLine(r) + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

// In the directory the command is run from; the generator logs the archive's path. SIGINT or
// SIGTERM ends the report at its next step and its working files go with it.
int RunReport(bool includeDB) {
  // Exists before the report starts, so a signal during the work requests a stop on the token
  // instead of killing the process.
  program::StopSignal signal;
  systemreport::Options options;
  options.stop = signal.Token();
  auto path = systemreport::Generate("", std::numeric_limits<int64_t>::max(), includeDB, options);
  if (!path) {
    logging::Errorf("Failed to generate the system report: {}", path.error());
    return 1;
  }
  return 0;
}

int RunVersion() {
  auto cfg = config::Handler::New(".");
  std::fputs((cfg->GetManifest().Version + "\n").c_str(), stdout);
  return 0;
}

// The order of the tests decides when several flags are given: with both report and version set,
// the report runs and the version is not printed.
std::pair<bool, int> Execute() {
  const Flags& f = GetFlags();
  if (*f.i || *f.install) {
    auto cfg = config::Handler::New(".");
    return {true, installation::RunInstall(cfg->GetManifest().Version)};
  }
  if (*f.u || *f.uninstall) return {true, installation::RunUninstall()};
  if (*f.start) return {true, installation::RunStart()};
  if (*f.stop) return {true, installation::RunStop()};
  if (*f.restart) return {true, installation::RunRestart()};
  if (*f.d || *f.discover) return {true, scdiscovery::RunDiscover()};
  if (*f.upgradedb > 0) return {true, database::RunUpgradeDB(*f.upgradedb)};
  if (*f.report) return {true, RunReport(*f.includedb)};
  if (*f.vercheck) {
    auto cfg = config::Handler::New(".");
    return {true, installation::RunVercheck(cfg->GetManifest().Version)};
  }
  if (*f.version) return {true, RunVersion()};
  if (*f.check_network) return {true, RunCheckNetwork(*f.proxy)};
  if (*f.set_proxy != kNoValue) return {true, installation::RunSetProxy(*f.set_proxy)};
  if (!f.track->empty()) {
    if (auto st = provisioning::CreateTrackFile(*f.track); !st) {
      std::fputs(fmt::format("could not create track ({}) err: {}\n", *f.track, st.error()).c_str(),
                 stdout);
    }
    return {true, 0};
  }
  return {false, 0};
}

}  // namespace

// The logger is closed after the command has returned, since commands still log at their end, as
// RunReport does on failure.
std::pair<bool, int> ExecuteFlagCommands() {
  auto result = Execute();
  logger::Close();
  return result;
}

}  // namespace revozoro
