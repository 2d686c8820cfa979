// The one-shot commands of the command line. Each command is carried out by the component
// that owns it; this table is filled by the start-up wiring (commands.cpp) and consulted by
// ExecuteFlagCommands in the fixed order of the command line's documentation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace revozoro {

// Tests the command flags in order and carries out the first one given. The console log is
// flushed and closed before it returns, also when no command was given. Returns (handled, code).
std::pair<bool, int> ExecuteFlagCommands();

}  // namespace revozoro
