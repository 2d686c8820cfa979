/*
 * Plays a camera's RTSP-over-HTTP tunnel on loopback: a long GET carries answers and event frames
 * to the client, while a POST with the same cookie carries base64 RTSP commands the other way.
 * Each accepted connection gets a thread running Serve, which reads the HTTP head and either
 * relays the request to the device API or checks it and serves one side of a tunnel. The GET must
 * come first, since it registers the tunnel the POST looks up. The POST thread writes its answers
 * on the GET connection and sets playing on a successful PLAY, which makes the GET thread send
 * events. One mutex guards the tunnels and the recorded history, and recorded changes wake
 * WaitFor.
 */
#include "testing/simdevice/media.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64/base64.h"
#include "base/utils/sigpipe.h"
#include "fmt/format.h"
#include "metadataevents/topics/namespaces.h"
#include "testing/certs/certs.h"
#include "testing/simdevice/digestcheck.h"
#include "testing/simdevice/simdevice.h"

namespace simdevice {
namespace {

using utils::SigpipeBlock;

// Returns two hex digits per random byte, so Hex(16) gives a 32-character nonce.
std::string Hex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string LowerCopy(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One accepted connection, plain or TLS. Writes are serialised (the POST side's thread
// answers on the GET side's connection).
struct SConn {
  // Owned here and closed with the last shared_ptr. That can be later than the end of the GET
  // side's own thread, because a POST thread holds the Tunnel that refers to this connection.
  int fd = -1;
  SSL* ssl = nullptr;
  std::mutex write_mu;
  std::string buffered;  // read past the head
  // SSL_free does not close a descriptor set with SSL_set_fd, so it is closed separately, after
  // the SSL object that uses it is gone.
  ~SConn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Returns the byte count, 0 at an orderly end and -1 on an error; callers treat the last two
  // alike.
  long Read(char* buf, size_t len) {
    if (ssl) {
      // Even SSL_read may write to the socket, for instance an alert, and OpenSSL does so without
      // MSG_NOSIGNAL.
      SigpipeBlock block;
      int n = SSL_read(ssl, buf, static_cast<int>(len));
      return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      ssize_t n = ::recv(fd, buf, len, 0);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }
  bool Write(std::string_view data) {
    // Held until all of data is out, so the bytes of one call are never mixed with those of
    // another thread's call. A false return can still mean that a first part was sent.
    std::lock_guard l(write_mu);
    SigpipeBlock block;
    while (!data.empty()) {
      long n;
      if (ssl) {
        n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      } else {
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads one line (without its end) through the buffer; false at the end or past max.
  bool ReadLine(std::string& line, size_t max) {
    line.clear();
    for (;;) {
      size_t lf = buffered.find('\n');
      if (lf != std::string::npos) {
        line.append(buffered, 0, lf);
        buffered.erase(0, lf + 1);
        // Only a CR right before the LF is dropped, so lines ended by a bare LF are accepted as
        // well.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // The partial line moves into line and empties the buffer, so the assign below loses
      // nothing. Whatever follows the LF stays in buffered, where Relay and ServePost pick it up
      // as the start of the body.
      line += buffered;
      buffered.clear();
      if (line.size() > max) return false;
      char tmp[4096];
      long n = Read(tmp, sizeof tmp);
      if (n <= 0) return false;
      buffered.assign(tmp, static_cast<size_t>(n));
    }
  }
};

// Joins the two connections of one cookie. The GET and POST threads share it through shared_ptr,
// and playing is read and written under Impl's mu.
struct Tunnel {
  std::shared_ptr<SConn> get;
  bool playing = false;
  std::string session_id = "12345678";
};

// Builds one interleaved frame: a dollar sign, the channel, a 16-bit length, then a 12-byte RTP
// header and the payload. Timestamp and SSRC stay zero. The length field limits the payload to
// 65523 bytes.
std::string Frame(uint8_t channel, uint16_t seq, std::string_view payload) {
  std::string rtp(12, '\0');
  rtp[0] = static_cast<char>(0x80);
  // 0x6b is 107, the payload type the DESCRIBE answer announces, with the marker bit clear. The
  // two have to change together.
  rtp[1] = static_cast<char>(0x6b);
  rtp[2] = static_cast<char>(seq >> 8);
  rtp[3] = static_cast<char>(seq & 0xff);
  std::string f = "$";
  f += static_cast<char>(channel);
  // The length counts the RTP header too: a 300-byte payload gives 312, sent as 01 38.
  const size_t len = rtp.size() + payload.size();
  f += static_cast<char>((len >> 8) & 0xff);
  f += static_cast<char>(len & 0xff);
  f += rtp;
  f += payload;
  return f;
}

}  // namespace

// Strings go into the XML as they are, so the caller passes text that is already valid in
// attributes and elements. An empty source or data list gives an empty element.
std::string EventNotificationXML(const std::string& ns_uri, const std::string& path,
                                 const std::string& utc_time,
                                 const std::vector<std::pair<std::string, std::string>>& source,
                                 const std::vector<std::pair<std::string, std::string>>& data) {
  // The prefix is declared on NotificationMessage and used again in the topic, so both places take
  // it from this one variable.
  const std::string prefix =
      ns_uri == metadataevents::topics::kOnvifTopicNamespace ? "tns1" : "tnsx";
  auto items = [](const std::vector<std::pair<std::string, std::string>>& v) {
    std::string s;
    for (const auto& [n, val] : v)
      s += fmt::format(R"(<tt:SimpleItem Name="{}" Value="{}"/>)", n, val);
    return s;
  };
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<tt:MetadataStream xmlns:tt="http://www.onvif.org/ver10/schema"><tt:Event>)"
      R"(<wsnt:NotificationMessage xmlns:{}="{}" xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2">)"
      R"(<wsnt:Topic Dialect="http://docs.oasis-open.org/wsn/t-1/TopicExpression/Simple">{}:{}</wsnt:Topic>)"
      R"(<wsnt:Message><tt:Message UtcTime="{}" PropertyOperation="Changed">)"
      R"(<tt:Source>{}</tt:Source><tt:Data>{}</tt:Data></tt:Message></wsnt:Message>)"
      R"(</wsnt:NotificationMessage></tt:Event></tt:MetadataStream>)",
      prefix, ns_uri, prefix, path, utc_time, items(source), items(data));
}

struct MediaTunnel::Impl {
  MediaOptions opts;
  int listen_fd = -1;
  uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  // HTTP and RTSP have separate nonces, both fixed for the life of the object, so an answer
  // computed for one layer fails on the other.
  std::string http_nonce = Hex(16);
  std::string rtsp_nonce = Hex(16);
  std::atomic<bool> stop{false};
  std::thread accept_thread;

  // Guards the containers and counters below, gen, and each Tunnel's playing flag. It is not
  // recursive, so finish and the public accessors must be called without it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::thread> threads;
  // Weak, so this list does not keep finished connections open; the destructor uses it to reach
  // those still alive.
  std::vector<std::weak_ptr<SConn>> conns;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;
  std::vector<SeenTunnelRequest> seen;
  std::vector<SeenCommand> commands;
  uint64_t events_sent = 0;
  // Counts running GET sides, including one whose map entry was replaced by a later GET with the
  // same cookie.
  int open_tunnels = 0;

  std::string Realm() const { return "TARN_" + opts.serial; }

  uint64_t gen = 0;  // changes of the state, under mu
  // The caller must hold mu; otherwise WaitFor could check gen and go to sleep between the
  // increment and the notification.
  void Changed() {
    ++gen;
    cv.notify_all();
  }

  void AcceptLoop() {
    while (!stop) {
      pollfd p{listen_fd, POLLIN, 0};
      // The short timeout lets the loop see stop without needing a connection to wake it.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto c = std::make_shared<SConn>();
      c->fd = fd;
      // Connection and thread are recorded under one lock. The destructor joins this loop before
      // walking both lists, so nothing is added behind its back.
      std::lock_guard l(mu);
      conns.push_back(c);
      threads.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(const std::shared_ptr<SConn>& c) {
    if (ctx) {
      // The handshake runs on the connection's own thread, so a slow client does not hold up
      // accept. On failure, SConn's destructor frees the SSL object.
      c->ssl = SSL_new(ctx);
      SSL_set_fd(c->ssl, c->fd);
      SigpipeBlock block;
      if (SSL_accept(c->ssl) != 1) return;
    }
    std::string line;
    if (!c->ReadLine(line, 8192)) return;
    std::string head = line + "\r\n";  // as read, for a relayed request
    std::string method = line.substr(0, line.find(' '));
    std::string target;
    if (size_t sp = line.find(' '); sp != std::string::npos) {
      // Takes the text between the first two spaces: for "GET /x HTTP/1.1" they are at 3 and 6, so
      // 6 - 3 - 1 = 2 characters, "/x". Without a second space the huge count is clamped and the
      // rest of the line is taken.
      target = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    }
    std::map<std::string, std::string> headers;
    for (int i = 0; i < 100; ++i) {
      if (!c->ReadLine(line, 8192)) return;
      head += line + "\r\n";
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      // Names are lowered so that lookups ignore case; a repeated header keeps its last value.
      headers[LowerCopy(line.substr(0, colon))] = v;
    }
    // Looking up an absent header yields an empty string, which is how a missing cookie or
    // Authorization shows below.
    SeenTunnelRequest seen_req{
        method, headers["x-sessioncookie"], headers["authorization"], "", false, 0};
    // Records the request with the fields set so far, so nc and authorized must be filled in
    // first. It takes mu itself.
    auto finish = [&](int status) {
      seen_req.status = status;
      std::lock_guard l(mu);
      seen.push_back(seen_req);
      Changed();
    };
    // Paths outside the media prefix belong to the device API when a device is attached. They are
    // relayed without a digest check here and do not appear in Requests.
    if (target.rfind("/tarn-media/media.amp", 0) != 0 && opts.device) {
      return Relay(*c, head);
    }
    if (target.rfind("/tarn-media/media.amp", 0) != 0) {
      finish(404);  // recorded before the answer: the client acts on it at once
      c->Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    bool authorized = !opts.http_digest;
    if (opts.http_digest && !seen_req.authorization.empty()) {
      if (auto answer = ParseDigestAnswer(seen_req.authorization)) {
        // Stored before the check, so the nc of a refused request is recorded as well.
        seen_req.nc = (*answer)["nc"];
        // Must describe the same challenge as the 401 below, or a correct answer would be refused.
        // The nonce is not tied to a connection, so the client may answer on a new one, as the
        // closing 401 makes it do.
        DigestChallenge ch{Realm(), http_nonce, opts.qop, opts.opaque};
        const auto password = PasswordOf((*answer)["username"]);
        authorized = password && CheckDigest(*answer, ch, method, target, *password).ok;
      }
    }
    seen_req.authorized = authorized;
    if (!authorized) {
      std::string ch = fmt::format("Digest realm=\"{}\", nonce=\"{}\"", Realm(), http_nonce);
      if (!opts.qop.empty()) ch += fmt::format(", qop=\"{}\"", opts.qop);
      if (!opts.opaque.empty()) ch += fmt::format(", opaque=\"{}\"", opts.opaque);
      finish(401);  // recorded before the answer: the client acts on it at once
      c->Write(
          fmt::format("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: {}\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n",
                      ch));
      return;
    }
    const std::string cookie = seen_req.cookie;
    if (cookie.empty()) {
      finish(400);  // recorded before the answer: the client acts on it at once
      c->Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (method == "GET") return ServeGet(c, cookie, finish);
    if (method == "POST") return ServePost(c, cookie, finish);
    finish(405);
    c->Write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
  }

  // The password of an account of the device; nullopt for no such account.
  std::optional<std::string> PasswordOf(const std::string& user) const {
    // An attached device's accounts replace the username and password of the options entirely.
    if (opts.device) return opts.device->Password(user);
    if (user != opts.username) return std::nullopt;
    return opts.password;
  }

  // Hands the connection to the device API: the head read so far and the rest both ways,
  // until either side ends it or the tunnel stops.
  void Relay(SConn& c, const std::string& head) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(opts.device->Port());
    auto send_all = [up](std::string_view d) {
      while (!d.empty()) {
        ssize_t n = ::send(up, d.data(), d.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        d.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    // Body bytes that arrived in the same read as the head sit in c.buffered and must follow it,
    // or the device would wait for a body that never comes.
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !send_all(head) ||
        !send_all(c.buffered)) {
      ::close(up);
      return;
    }
    c.buffered.clear();
    char buf[16384];
    while (!stop) {
      // Bytes TLS already decrypted are not seen by poll.
      const bool pending = c.ssl && SSL_pending(c.ssl) > 0;
      pollfd p[2] = {{c.fd, POLLIN, 0}, {up, POLLIN, 0}};
      // When TLS bytes are pending the poll is skipped and revents stays zero, so that pass serves
      // only the client side.
      if (!pending && ::poll(p, 2, 50) <= 0) continue;
      // Hangups and errors are handled by reading: the read returns 0 or an error, which ends the
      // loop.
      if (pending || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        long n = c.Read(buf, sizeof buf);
        if (n <= 0 || !send_all(std::string_view(buf, static_cast<size_t>(n)))) break;
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !c.Write(std::string_view(buf, static_cast<size_t>(n)))) break;
      }
    }
    ::close(up);
  }

  template <class Finish>
  void ServeGet(const std::shared_ptr<SConn>& c, const std::string& cookie, Finish& finish) {
    // Sends a header line that never ends, until the client goes away or the object stops. No
    // tunnel is registered, so a POST with this cookie gets 400.
    if (opts.endless_header_line) {
      finish(200);
      if (!c->Write("HTTP/1.0 200 OK\r\nX-Filler: ")) return;
      const std::string filler(4096, 'a');
      while (!stop && c->Write(filler)) {
      }
      return;
    }
    auto t = std::make_shared<Tunnel>();
    t->get = c;
    {
      std::lock_guard l(mu);
      // Registered before the 200 is recorded or sent, so a client that posts as soon as it sees
      // the answer finds its tunnel. A second GET with the same cookie replaces the entry.
      tunnels[cookie] = t;
      ++open_tunnels;
    }
    finish(200);
    bool ok = c->Write(
        "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunneled\r\nCache-Control: "
        "no-cache\r\n"
        "Pragma: no-cache\r\n\r\n");
    // n is both the number of events sent so far and the index of the next one; next is the time
    // that event is due.
    uint64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    while (ok && !stop) {
      bool playing;
      {
        std::lock_guard l(mu);
        playing = t->playing;
      }
      // With max_events 3, events 0, 1 and 2 go out, and the next pass finds n = 3 and closes. A
      // limit of 0 closes before any event, without waiting for PLAY.
      if (opts.close_after_max_events && opts.max_events >= 0 &&
          n >= static_cast<uint64_t>(opts.max_events)) {
        ::shutdown(c->fd, SHUT_RDWR);  // the POST side's thread still holds the connection
        break;
      }
      const bool sending = playing && opts.events_per_second > 0 &&
                           (opts.max_events < 0 || n < static_cast<uint64_t>(opts.max_events));
      int wait_ms = 50;
      if (sending) {
        auto now = std::chrono::steady_clock::now();
        if (now >= next) {
          ok = SendEvent(*c, n++);
          // The step is added to the due time, not to now, so small delays do not lower the rate:
          // at 200 events per second each step is 5000 microseconds.
          next += std::chrono::microseconds(static_cast<int64_t>(1e6 / opts.events_per_second));
          // After a lag of over a second, such as a late PLAY, the schedule restarts at now
          // instead of sending the whole backlog in a burst.
          if (next < now - std::chrono::seconds(1)) next = now;
          continue;
        }
        // Sleeps until the next event is due, but at most 50 ms, so that stop is noticed soon.
        wait_ms = static_cast<int>(std::min<int64_t>(
            50, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
      }
      // The client sends nothing more on the GET side: anything readable is its end.
      pollfd p{c->fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, wait_ms) > 0) break;
    }
    std::lock_guard l(mu);
    // Erases the entry only if it is still this tunnel; a newer GET with the same cookie may have
    // taken its place.
    if (auto it = tunnels.find(cookie); it != tunnels.end() && it->second == t) tunnels.erase(it);
    --open_tunnels;
    Changed();
  }

  // n selects the content and the RTP sequence number. Even events are active and odd ones
  // inactive; the sequence wraps, so event 65536 carries 0 again.
  bool SendEvent(SConn& c, uint64_t n) {
    std::string xml =
        opts.event_xml ? opts.event_xml(n)
                       : EventNotificationXML(metadataevents::topics::kOnvifTopicNamespace,
                                              "Device/Trigger/Relay", "2026-12-27T10:00:00.000000Z",
                                              {{"RelayToken", "0"}},
                                              {{"LogicalState", n % 2 ? "inactive" : "active"}});
    std::string out;
    // The extra frame goes ahead of the event in the same output, so a client has to skip channel
    // 1 to reach the XML.
    if (opts.other_channel_frames)
      out += Frame(1, static_cast<uint16_t>(n), "RTCP-like filler of channel 1");
    out += Frame(0, static_cast<uint16_t>(n), xml);
    bool ok;
    if (opts.split_frames) {
      // The cut falls in the middle of the bytes, whatever frame they belong to, so the client has
      // to reassemble them.
      size_t half = out.size() / 2;
      ok = c.Write(std::string_view(out).substr(0, half)) &&
           c.Write(std::string_view(out).substr(half));
    } else {
      ok = c.Write(out);
    }
    // Counted after the write, so a client may hold an event shortly before EventsSent shows it.
    if (ok) {
      std::lock_guard l(mu);
      ++events_sent;
      Changed();
    }
    return ok;
  }

  template <class Finish>
  void ServePost(const std::shared_ptr<SConn>& c, const std::string& cookie, Finish& finish) {
    std::shared_ptr<Tunnel> t;
    {
      std::lock_guard l(mu);
      // The copied shared_ptr keeps the tunnel and its GET connection alive even after the GET
      // thread has removed the entry.
      if (auto it = tunnels.find(cookie); it != tunnels.end()) t = it->second;
    }
    if (!t) {
      finish(400);
      c->Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Only recorded: on success nothing is written on the POST connection, and RTSP answers travel
    // on the GET side.
    finish(200);
    std::string b64 = std::move(c->buffered);
    std::string rtsp;
    char tmp[4096];
    for (;;) {
      // Only whole groups of four are decoded: of 10 characters, 8 are used and 2 wait for the
      // next read. Decoding group by group also accepts padding in mid-stream, as when a client
      // encodes each command separately.
      size_t whole = b64.size() / 4 * 4;
      for (size_t i = 0; i < whole; i += 4) {
        auto d = base64::Decode(std::string_view(b64).substr(i, 4));
        if (!d) return;
        rtsp += *d;
      }
      b64.erase(0, whole);
      // One read may complete several commands or none; complete ones are handled in order and the
      // remainder waits in rtsp.
      for (size_t end = rtsp.find("\r\n\r\n"); end != std::string::npos;
           end = rtsp.find("\r\n\r\n")) {
        HandleCommand(*t, rtsp.substr(0, end));
        rtsp.erase(0, end + 4);
      }
      // Limits what a client can pile up without ever finishing a command.
      if (rtsp.size() > 65536) return;
      long n = c->Read(tmp, sizeof tmp);
      if (n <= 0 || stop) return;
      b64.append(tmp, static_cast<size_t>(n));
    }
  }

  // Parses one command, given without its final blank line, answers it on the GET connection and
  // then records it. It runs on the POST thread, so commands of one POST are handled one after
  // another.
  void HandleCommand(Tunnel& t, const std::string& text) {
    SeenCommand cmd;
    std::map<std::string, std::string> h;
    size_t pos = 0;
    bool first = true;
    while (pos <= text.size()) {
      size_t e = text.find("\r\n", pos);
      std::string line = text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      // The last line has no CRLF; setting pos past the size ends the loop after it has been
      // handled.
      pos = e == std::string::npos ? text.size() + 1 : e + 2;
      if (first) {
        first = false;
        cmd.method = line.substr(0, line.find(' '));
        size_t sp = line.find(' ');
        if (sp != std::string::npos) cmd.uri = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      h[LowerCopy(line.substr(0, colon))] = v;
    }
    cmd.cseq = h["cseq"];
    cmd.authorization = h["authorization"];
    bool accepted = !opts.rtsp_digest;
    // Parsed even when rtsp_digest is off, so that Commands shows the nonce and whether the digest
    // was right.
    if (auto a = ParseDigestAnswer(cmd.authorization)) {
      auto& m = *a;
      cmd.nonce = m["nonce"];
      std::string path = cmd.uri;
      if (size_t s = path.find("://"); s != std::string::npos) {
        size_t slash = path.find('/', s + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
      }
      const auto password = PasswordOf(m["username"]);
      // This is the digest form without qop, matching the 401 below, which offers none. An unknown
      // user is hashed with an empty password, but digest_ok also requires that a password was
      // found.
      std::string ha1 = Md5Hex(m["username"] + ":" + m["realm"] + ":" + password.value_or(""));
      std::string ha2 = Md5Hex(cmd.method + ":" + m["uri"]);
      cmd.digest_ok = password && m["realm"] == Realm() && m["uri"] == path &&
                      m["response"] == Md5Hex(ha1 + ":" + m["nonce"] + ":" + ha2);
      // digest_ok is computed with the nonce the client sent, so a command using another nonce can
      // show digest_ok true and still get 401.
      if (opts.rtsp_digest) accepted = cmd.digest_ok && cmd.nonce == rtsp_nonce;
    }
    std::string answer;
    if (!accepted) {
      cmd.status = 401;
      answer = fmt::format(
          "RTSP/1.0 401 Unauthorized\r\nCSeq: {}\r\nWWW-Authenticate: Digest realm=\"{}\", "
          "nonce=\"{}\", stale=FALSE\r\n\r\n",
          cmd.cseq, Realm(), rtsp_nonce);
    } else if (cmd.method == "DESCRIBE") {
      std::string sdp =
          "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Session streamed with GStreamer\r\nm=application 0 "
          "RTP/AVP 107\r\n"
          "a=rtpmap:107 vnd.onvif.metadata/90000\r\n";
      cmd.status = 200;
      answer = fmt::format(
          "RTSP/1.0 200 OK\r\nCSeq: {}\r\nContent-Type: application/sdp\r\nContent-Length: "
          "{}\r\n\r\n{}",
          cmd.cseq, sdp.size(), sdp);
    } else if (cmd.method == "SETUP") {
      cmd.status = 200;
      // The interleaved channels match SendEvent: events on 0, filler on 1.
      answer = fmt::format(
          "RTSP/1.0 200 OK\r\nCSeq: {}\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
          "Session: {};timeout=60\r\n\r\n",
          cmd.cseq, t.session_id);
    } else if (cmd.method == "PLAY") {
      // The header must equal the bare id. Echoing "12345678;timeout=60" from the SETUP answer
      // gets 454.
      if (h["session"] != t.session_id) {
        cmd.status = 454;
        answer = fmt::format("RTSP/1.0 454 Session Not Found\r\nCSeq: {}\r\n\r\n", cmd.cseq);
      } else {
        cmd.status = 200;
        answer = fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nSession: {}\r\n\r\n", cmd.cseq,
                             t.session_id);
      }
    } else {
      // Other methods are accepted without any effect on the tunnel, so they do not stop the
      // events.
      cmd.status = 200;
      answer = fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\n\r\n", cmd.cseq);
    }
    // The command is still recorded, with status 0. As the code below wants 200, an unanswered
    // PLAY starts no events.
    if (!opts.answer_commands) {
      cmd.status = 0;
      answer.clear();
    }
    if (!answer.empty()) {
      if (opts.split_frames) {
        size_t half = answer.size() / 2;
        t.get->Write(std::string_view(answer).substr(0, half));
        t.get->Write(std::string_view(answer).substr(half));
      } else {
        t.get->Write(answer);
      }
    }
    // playing is set only after the answer is written, so no event frame can overtake the PLAY
    // answer. Taking mu this late also keeps it free while a slow client holds up the write.
    std::lock_guard l(mu);
    if (cmd.method == "PLAY" && cmd.status == 200) t.playing = true;
    commands.push_back(cmd);
    Changed();
  }
};

errors::Result<std::unique_ptr<MediaTunnel>> MediaTunnel::Start(MediaOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  if (impl->opts.https) {
    auto ca = certs::NewCA({"Simulated device CA", "", "", ""});
    if (!ca) return tl::unexpected(ca.error());
    certs::CertSpec spec;
    // The address goes into both the common name and the IP entry, since clients verifying an IP
    // address look for it among the alternative names.
    spec.subject.common_name = "127.0.0.1";
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = certs::NewLeaf(*ca, spec);
    if (!leaf) return tl::unexpected(leaf.error());
    impl->ctx = SSL_CTX_new(TLS_server_method());
    // A memory BIO reads straight from the PEM string without copying, so leaf must stay alive
    // until parsing is done.
    BIO* cb = BIO_new_mem_buf(leaf->cert_pem.data(), static_cast<int>(leaf->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(leaf->key_pem.data(), static_cast<int>(leaf->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(impl->ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(impl->ctx, key) != 1) {
      X509_free(cert);
      EVP_PKEY_free(key);
      return errors::Fail("simdevice media: could not load the certificate");
    }
    // The context took its own references, so the local ones are released. Both free functions
    // accept null, which the failure path above relies on.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one; getsockname reads it back below for BaseURL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl->listen_fd, 64) != 0) {
    return errors::Fail("simdevice media: could not listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl->port = ntohs(a.sin_port);
  Impl* raw = impl.get();
  // Started last, because the loop uses listen_fd and ctx without a lock.
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<MediaTunnel>(new MediaTunnel(std::move(impl)));
}

MediaTunnel::MediaTunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The accept thread is joined first, so the lists are final. Shutting down the sockets then wakes
// threads blocked in a read or write, which would not notice stop by themselves, and only after
// that can they be joined.
MediaTunnel::~MediaTunnel() {
  impl_->stop = true;
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->mu);
    for (auto& w : impl_->conns) {
      // Shut down rather than closed: the descriptor still belongs to SConn, whose thread may be
      // using it.
      if (auto c = w.lock()) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Moved out so that the joins happen without mu, which ending threads still need for their
    // last records.
    threads = std::move(impl_->threads);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listen_fd);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::string MediaTunnel::BaseURL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->opts.https ? "https" : "http", impl_->port);
}
std::string MediaTunnel::RtspNonce() const { return impl_->rtsp_nonce; }
std::string MediaTunnel::Realm() const { return impl_->Realm(); }

// Returns a copy taken under the lock, so the caller can go through it while connections add more.
std::vector<SeenTunnelRequest> MediaTunnel::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}
std::vector<SeenCommand> MediaTunnel::Commands() const {
  std::lock_guard l(impl_->mu);
  return impl_->commands;
}
uint64_t MediaTunnel::EventsSent() const {
  std::lock_guard l(impl_->mu);
  return impl_->events_sent;
}
int MediaTunnel::OpenTunnels() const {
  std::lock_guard l(impl_->mu);
  return impl_->open_tunnels;
}

bool MediaTunnel::WaitFor(const std::function<bool(const MediaTunnel&)>& pred,
                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard l(impl_->mu);
      // Read before pred runs, so a change made during pred is not missed: if gen was 7 and
      // becomes 8 meanwhile, the wait below returns at once and pred is tried again.
      gen = impl_->gen;
    }
    // Called without mu, because pred uses accessors that lock it. It runs at least once, even
    // with a zero timeout.
    if (pred(*this)) return true;
    std::unique_lock l(impl_->mu);
    // Waking depends on a changed gen, not on the notification, so spurious wakeups do not rerun
    // pred. False means the deadline passed with no change since pred last failed.
    if (!impl_->cv.wait_until(l, deadline, [&] { return impl_->gen != gen; })) return false;
  }
}

}  // namespace simdevice
