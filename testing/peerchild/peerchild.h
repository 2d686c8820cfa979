// The peers of a test or benchmark (simulated devices, a simulated cloud service) in a child
// process, forked before the caller starts any thread, so that the caller's threads, CPU time
// and memory are its own alone. The child starts its peers, publishes what the parent needs to
// reach them (one JSON value), then answers the parent's commands (one JSON value each) until
// the parent ends it.
//
//   testsupport::PeerChild devices([](const testsupport::PeerChild::Publish& publish) {
//     auto d = simdevice::MediaTunnel::Start({});   // in the child
//     publish({{"url", (*d)->BaseURL()}}, nullptr);  // never returns
//   });
//   devices.peer()["url"] ...
//
// Thread-safety: one thread at a time uses a PeerChild. Messages travel as JSON lines on two
// pipes, so a message has no size limit of its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

class PeerChild {
 public:
  // Answers one command of the parent, in the child.
  using Answer = std::function<nlohmann::json(const nlohmann::json& command)>;
  // In the child: hands the parent its value, then answers its commands (a null answer when
  // there is no Answer) until the parent is done, and ends the child; never returns.
  using Publish = std::function<void(const nlohmann::json& value, const Answer& answer)>;

  // serve runs in the child and must call publish; a child that ends without publishing
  // leaves the parent's peer() discarded (ok() false).
  explicit PeerChild(const std::function<void(const Publish&)>& serve) {
    int down[2], up[2];
    if (pipe(down) != 0) return;
    if (pipe(up) != 0) {
      close(down[0]);
      close(down[1]);
      return;
    }
    pid_ = fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      serve([&](const nlohmann::json& value, const Answer& answer) {
        if (!WriteLine(up[1], value.dump())) std::_Exit(1);
        std::string line;
        while (ReadLine(down[0], line)) {
          nlohmann::json reply;
          if (answer) reply = answer(nlohmann::json::parse(line, nullptr, false));
          if (!WriteLine(up[1], reply.dump())) std::_Exit(1);
        }
        std::_Exit(0);
      });
      std::_Exit(1);
    }
    close(up[1]);
    close(down[0]);
    in_ = up[0];
    out_ = down[1];
    std::string line;
    if (ReadLine(in_, line)) peer_ = nlohmann::json::parse(line, nullptr, false);
  }

  // Ends the child (its peers are never torn down one by one) and waits for it.
  ~PeerChild() {
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PeerChild(const PeerChild&) = delete;
  PeerChild& operator=(const PeerChild&) = delete;

  bool ok() const { return !peer_.is_discarded(); }
  const nlohmann::json& peer() const { return peer_; }

  // One command and the child's answer; discarded when the child has gone.
  nlohmann::json Ask(const nlohmann::json& command) {
    std::string line;
    if (out_ < 0 || !WriteLine(out_, command.dump()) || !ReadLine(in_, line))
      return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(line, nullptr, false);
  }

 private:
  static bool WriteLine(int fd, std::string text) {
    text += '\n';
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool ReadLine(int fd, std::string& line) {
    line.clear();
    for (;;) {
      // Byte by byte up to the newline: nothing of the next message is read ahead.
      char c;
      if (read(fd, &c, 1) != 1) return false;
      if (c == '\n') return true;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  nlohmann::json peer_ = nlohmann::json(nlohmann::json::value_t::discarded);
};

}  // namespace testsupport
