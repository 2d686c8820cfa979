// Starts the built executable (or any program) as a child process for end-to-end tests: with
// its own arguments, environment additions and working directory, output captured to files,
// waits for a text to appear in a file, sends signals and collects the exit code.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The path of the built rivizezozud executable (from SC_BUILD_DIR, set by CTest).
std::string ExecutablePath();

class Process {
 public:
  struct Options {
    std::vector<std::string> args{};
    std::map<std::string, std::string> env{};  // added to this process's environment
    std::filesystem::path cwd{};               // empty: the current directory
    std::filesystem::path output_dir{};        // stdout.txt / stderr.txt land here (default cwd)
  };
  Process(const std::string& program, Options opts);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  void Signal(int sig);
  // The exit code, or 128+signal; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The stop request (SIGINT, or the signal given) and its outcome: "" when the process exited
  // with code 0 within the time-out, left no sanitizer report on standard error and did not log
  // on standard output that a component outlived the stop's deadline ("did not end within"),
  // else what went wrong, with the thread stacks (eu-stack, when there) of a process still
  // running four fifths into the time-out.
  std::string Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30), int sig = SIGINT);
  std::string Stdout() const;
  std::string Stderr() const;
  std::filesystem::path StdoutPath() const { return out_dir_ / "stdout.txt"; }

 private:
  int pid_ = -1;
  std::optional<int> exit_;
  std::filesystem::path out_dir_;
};

// The sanitizer reports (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer,
// ThreadSanitizer) in a program's standard-error text, each from its first line on; none
// outside a sanitizer build.
std::vector<std::string> SanitizerReports(const std::string& stderr_text);

// Polls the file until it contains the text; false on time-out.
bool WaitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
std::string ReadWholeFile(const std::filesystem::path& file);

// A TCP port free on 127.0.0.1 and the wildcard address at the moment of asking, outside
// the range the kernel picks ephemeral ports from.
int FreePort();

}  // namespace testing_support
