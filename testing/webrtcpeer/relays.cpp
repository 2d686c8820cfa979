/*
 * Runs a TURN server and an HTTP proxy as child processes on the loopback for tests.
 * RelaysAvailable tells whether both programs are installed, so a test can ask before it starts
 * one. Both Start functions pick a free port, launch the program with its output in the given
 * directory, and return only once a known line in its log shows that it is up. A program that does
 * not get there within 20 seconds gives a null pointer.
 */
#include "testing/webrtcpeer/relays.h"

#include <fstream>

#include "testing/loopback/loopback.h"

namespace webrtcpeer {

// Stops at the first program that is missing, so why names just that one. It may be null, and it
// is left untouched when both exist.
bool RelaysAvailable(std::string* why) {
  for (const char* p : {"/usr/bin/turnserver", "/usr/bin/tinyproxy"}) {
    if (!std::filesystem::exists(p)) {
      if (why) *why = std::string(p) + " is not installed (scripts/test-deps.sh)";
      return false;
    }
  }
  return true;
}

std::unique_ptr<Turn> Turn::Start(const std::filesystem::path& dir, const std::string& user,
                                  const std::string& password) {
  auto t = std::make_unique<Turn>();
  t->port = testing_support::FreeLoopbackPort();
  t->log = dir / "turn-stdout.txt";
  const std::string port = std::to_string(t->port);
  t->process = std::make_unique<testing_support::Process>(
      "/usr/bin/turnserver", testing_support::Process::Options{.args = {"-n",
                                                                        "--no-cli",
                                                                        "--no-tls",
                                                                        "--no-dtls",
                                                                        "-L",
                                                                        "127.0.0.1",
                                                                        "-E",
                                                                        "127.0.0.1",
                                                                        "-p",
                                                                        port,
                                                                        "--allow-loopback-peers",
                                                                        "-a",
                                                                        "-u",
                                                                        user + ":" + password,
                                                                        "-r",
                                                                        "test",
                                                                        "--log-file=stdout",
                                                                        "--simple-log",
                                                                        "--min-port",
                                                                        "40000",
                                                                        "--max-port",
                                                                        "40999"},
                                                               .output_dir = dir});
  // From here on the log is the file that the process really writes its stdout to.
  t->log = t->process->StdoutPath();
  if (!testing_support::WaitForText(t->log, "Total General servers", std::chrono::seconds(20)))
    return nullptr;
  return t;
}

std::unique_ptr<Proxy> Proxy::Start(const std::filesystem::path& dir) {
  auto p = std::make_unique<Proxy>();
  p->port = testing_support::FreeLoopbackPort();
  p->log = dir / "tinyproxy.log";
  const auto conf = dir / "tinyproxy.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the proxy starts and reads it.
  std::ofstream(conf) << "Port " << p->port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                      << "LogFile \"" << p->log.string() << "\"\nLogLevel Connect\nMaxClients 16\n";
  // -d keeps tinyproxy in the foreground, so the child process started here is the proxy itself
  // and not a parent that exits at once.
  p->process = std::make_unique<testing_support::Process>(
      "/usr/bin/tinyproxy",
      testing_support::Process::Options{.args = {"-d", "-c", conf.string()}, .output_dir = dir});
  // Watches the LogFile named in the configuration, not stdout as for the TURN server. On a
  // timeout p is destroyed on return, and its process object with it.
  if (!testing_support::WaitForText(p->log, "Reloading config file finished",
                                    std::chrono::seconds(20)))
    return nullptr;
  return p;
}

}  // namespace webrtcpeer
