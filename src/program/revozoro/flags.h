// The command line of the program: every flag with its default and help text. Parsed once in
// StartRevozoro before anything else runs; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program/flagset.h"

namespace revozoro {

inline constexpr const char* kNoValue = "_NO_VALUE_";

struct Flags {
  std::string* internalListenAddress;
  bool* autoupdate;
  bool *d, *discover, *i, *install, *u, *uninstall, *start, *stop, *restart;
  bool *report, *includedb, *vercheck;
  int64_t* upgradedb;
  std::string* cloudenv;
  int64_t* deltapublishtimeoute;
  std::string* datadir;
  bool* version;
  bool* check_network;
  std::string *proxy, *set_proxy, *recommended_fw_rule, *use_tracked_tarnos;
  std::string *publish_log, *publish_panic, *track;
};

// The process's flag values (defaults until ParseFlags).
const Flags& GetFlags();
program::FlagSet& GetFlagSet();

// Parses args without the program name; prints usage on -h/-help or an error. Returns the exit
// code to end with (0 for help, 2 for an error), or -1 to go on.
int ParseFlags(const std::vector<std::string>& args);

}  // namespace revozoro
