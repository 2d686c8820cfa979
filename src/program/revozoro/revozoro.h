// The process entry: flags, one-shot commands, run modes.
#pragma once

namespace revozoro {
// Parses the command line and runs the program; returns the process exit code.
int StartRevozoro(int argc, char** argv);
}  // namespace revozoro
