/*
 * Runs a program with its output going to files and turns the way it stops into a text of
 * problems, empty when none was found. The constructor spawns the program, and Wait polls for its
 * end and records the status in exit_. Signal and the destructor consult exit_ so that a process
 * already reaped is left alone. Stop ties these together with the output files and the scan for
 * sanitizer reports; the remaining functions read files, wait for text and choose ports.
 */
#include "testing/runner/runner.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

std::string ExecutablePath() {
  const char* b = std::getenv("SC_BUILD_DIR");
  std::string dir = b ? b : "build";
  // A relative directory is resolved against the current directory at the time of the call.
  return (std::filesystem::absolute(dir) / "rivizezozud").string();
}

Process::Process(const std::string& program, Options opts) {
  // The output goes to output_dir if given, else to the child's working directory, else to the
  // caller's current one.
  out_dir_ = opts.output_dir.empty()
                 ? (opts.cwd.empty() ? std::filesystem::current_path() : opts.cwd)
                 : opts.output_dir;
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change from here until the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Merged in a map so that a variable from opts.env replaces the inherited one instead of
  // standing beside it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Split at the first '=', so "A=b=c" gives the name A and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_s;
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = (out_dir_ / "stdout.txt").string(), err = (out_dir_ / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added: the output files are opened before the change of
  // directory, so their relative paths start from the parent's directory. A relative program path
  // is resolved after it, from the new one.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec. The empty mask and the default actions
  // let SIGINT and SIGTERM reach the child even if the parent blocks or ignores them.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

Process::~Process() {
  // Once exit_ is set the process has been reaped and its pid may belong to another one.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way shells do it: SIGTERM (15) gives 143.
      exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exit_;
    }
    // Tested after waitpid, so even a zero time-out looks once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// The thread stacks of a running process from eu-stack, when the host has it; "" otherwise.
std::string ThreadStacks(pid_t pid, const std::filesystem::path& file) {
  const std::string p = std::to_string(pid), out = file.string();
  std::vector<std::string> args{"eu-stack", "-p", p};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  // posix_spawnp searches PATH; where eu-stack cannot be started, the caller gets no stacks and
  // goes on.
  const int rc = posix_spawnp(&child, "eu-stack", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "";
  int st = 0;
  ::waitpid(child, &st, 0);
  return ReadWholeFile(file);
}

}  // namespace

std::string Process::Stop(std::chrono::milliseconds timeout, int sig) {
  Signal(sig);
  // Late in the time-out the thread stacks show what holds the stop; they are kept only when
  // the stop then goes wrong.
  const auto look = timeout * 4 / 5;
  // With a time-out of 10000 ms, this waits up to 8000 ms, and the second wait up to the remaining
  // 2000 ms.
  auto code = Wait(look);
  std::string stacks;
  if (!code) {
    stacks = ThreadStacks(pid_, out_dir_ / "stacks.txt");
    code = Wait(timeout - look);
  }
  std::string problems;
  if (!code) {
    problems = "still running " + std::to_string(timeout.count()) + " ms after the stop request";
  } else if (*code != 0) {
    // This includes a program that the signal itself killed: without a handler, SIGTERM shows up
    // here as 143.
    problems = "exit code " + std::to_string(*code) + " after the stop request";
  }
  // The controller's own word that a component outlived the stop's deadline.
  const std::string out = Stdout();
  if (auto at = out.find("did not end within"); at != std::string::npos) {
    // Widens the match to its whole line. In "a\nX did not end within 5 s\nb" the match is at 4
    // and the newline before it at 1, so the line starts at 2. Without a newline after it, substr
    // stops at the end of the text.
    auto from = out.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    if (!problems.empty()) problems += "\n";
    problems += out.substr(from, out.find('\n', at) - from);
  }
  // Looked at even after exit code 0, since UndefinedBehaviorSanitizer by default prints its
  // report and lets the program continue.
  for (const auto& r : SanitizerReports(Stderr())) {
    if (!problems.empty()) problems += "\n";
    problems += r;
  }
  if (!problems.empty() && !stacks.empty()) {
    problems +=
        "\nthread stacks " + std::to_string(look.count()) + " ms after the request:\n" + stacks;
  }
  return problems;
}

std::vector<std::string> SanitizerReports(const std::string& text) {
  static const char* kMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                 "WARNING: ThreadSanitizer", "runtime error: "};
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    for (const char* m : kMarks) {
      if (line.find(m) == std::string_view::npos) continue;
      // The report with what follows it, enough to see where it came from.
      out.emplace_back(text.substr(pos, std::min<std::size_t>(4000, text.size() - pos)));
      // A line with several marks counts once. The scan resumes at the next line, not after the
      // excerpt, so marks close together give overlapping excerpts.
      break;
    }
    pos = end + 1;
  }
  return out;
}

// A file that cannot be opened reads as "", which lets WaitForText poll for one that does not
// exist yet.
std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Process::Stdout() const { return ReadWholeFile(out_dir_ / "stdout.txt"); }
std::string Process::Stderr() const { return ReadWholeFile(out_dir_ / "stderr.txt"); }

bool WaitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each round reads the file from the start, so text written in pieces is still found. A zero
  // time-out returns false without reading.
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadWholeFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

int FreePort() {
  // Ports the kernel hands out on its own (bind to 0, and the local end of every outgoing
  // connection) come from the ephemeral range, so a port a killed program gave up could be
  // taken by another test before the restart. Ports are chosen below that range instead,
  // at random, and kept only when both the loopback and the wildcard address are free.
  static std::mutex mu;
  // Seeded per process, so that test binaries running side by side are unlikely to try the same
  // ports; the mutex guards the generator between threads.
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard l(mu);
  auto bindable = [](std::uint32_t addr, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // The probe only binds and never connects, so closing it frees the port at once. Nothing
    // reserves the port after that until the caller binds it.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
  };
  // Both ends are included; Linux's default ephemeral range starts above them, at 32768.
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(rng);
    if (bindable(INADDR_LOOPBACK, port) && bindable(INADDR_ANY, port)) return port;
  }
  throw std::runtime_error("no free TCP port between 20000 and 32000");
}

}  // namespace testing_support
