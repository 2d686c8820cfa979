/*
 * Registers the program's command-line flags and turns the outcome of parsing into an exit code.
 * One process-wide State holds both the flag set and the struct of pointers that registration
 * returned, and it is built the first time any accessor or ParseFlags runs. Parsing works on that
 * same set, so code holding the Flags reference reads the results through its pointers. Reading
 * before ParseFlags yields the defaults registered here.
 */
#include "program/revozoro/flags.h"

#include <cstdio>
#include <memory>

namespace revozoro {

namespace {

struct State {
  // Declared before f and complete before the constructor body runs, which registers every flag on
  // it.
  program::FlagSet set{"rivizezozud"};
  Flags f{};
  State() {
    auto& s = set;
    f.internalListenAddress =
        s.String("internal-listen-address", "", "Override internal API listen address");
    f.autoupdate = s.Bool("autoupdate", true, "Auto updates this program if true");
    // Short and long spellings are separate flags with separate values: -d leaves discover false,
    // so a reader has to test both.
    f.d = s.Bool("d", false, "Run discover and list site controllers");
    f.discover = s.Bool("discover", false, "Run discover and list site controllers");
    f.i = s.Bool("i", false, "Install this site controller as a service");
    f.install = s.Bool("install", false, "Install this site controller as a service");
    f.u = s.Bool("u", false, "Uninstall this site controller service");
    f.uninstall = s.Bool("uninstall", false, "Uninstall this site controller service");
    f.start = s.Bool("start", false, "Starts this installed site controller service");
    f.stop = s.Bool("stop", false, "Stops this installed site controller service");
    f.restart = s.Bool("restart", false, "Restarts the installed site controller service");
    f.report = s.Bool("report", false, "Generate a system report");
    f.includedb = s.Bool("includedb", false, "Include the database in the system report");
    f.vercheck = s.Bool("vercheck", false, "Check if target SC version is an upgrade");
    f.upgradedb = s.Int("upgradedb", 0, "Upgrade the database to the specified version");
    f.cloudenv = s.String("cloudenv", "", "Set the cloud environment dev/stage/prod(default)");
    f.deltapublishtimeoute =
        s.Int("deltapublishtimeoute", 10, "Set the cloud delta entity publish timeoute");
    f.datadir = s.String("datadir", "", "Set the application data directory");
    f.version = s.Bool("version", false, "Print out the version of this program");
    f.check_network = s.Bool("check_network", false, "Check if backend services are reachable");
    f.proxy = s.String("proxy", "", "Set proxy to be used on http requests");
    // The kNoValue default tells an absent flag from one given as empty text. An empty default, as
    // proxy has, cannot make that difference.
    f.set_proxy = s.String("set_proxy", kNoValue, "Set proxy in config file");
    f.recommended_fw_rule = s.String("recommended_fw_rule", kNoValue,
                                     "Set Recommend FW rule (LTS, LATEST_LTS). If set, "
                                     "overrides/replaces value set when provisioned.");
    f.use_tracked_tarnos = s.String(
        "use_tracked_tarnos", kNoValue,
        "Use tracked TarnOS true or false. If set, overrides/replaces value set when provisioned.");
    f.publish_log = s.String("publish_log", kNoValue,
                             "Use to manually publish a log message to the cloud. Used for testing "
                             "cloud functionality.");
    f.publish_panic = s.String(
        "publish_panic", kNoValue,
        "Use to manually publish a panic to the cloud. Used for testing cloud functionality.");
    f.track = s.String("track", "", "Set track");
  }
};

// The local static is constructed once, on first use, even if threads race to it. That guarantee
// covers construction only, not a later Parse.
State& Get() {
  static State s;
  return s;
}

}  // namespace

const Flags& GetFlags() { return Get().f; }
program::FlagSet& GetFlagSet() { return Get().set; }

int ParseFlags(const std::vector<std::string>& args) {
  auto& s = Get().set;
  switch (s.Parse(args)) {
    case program::FlagSet::Outcome::kOk:
      // Zero is already the exit code for help, so going on needs a value outside the exit codes.
      return -1;
    case program::FlagSet::Outcome::kHelp:
      std::fputs(s.Usage().c_str(), stderr);
      return 0;
    case program::FlagSet::Outcome::kError:
      std::fputs((s.ErrorText() + "\n" + s.Usage()).c_str(), stderr);
      return 2;
  }
  // Reached only if Parse returns a value outside the three cases; it then counts as an error.
  return 2;
}

}  // namespace revozoro
