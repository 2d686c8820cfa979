/*
 * Sends requests to a device and answers its digest challenges, in two modes chosen by
 * DoDigestAuth. Requests with the tunnel content type go through DoRTSP on a raw connection; the
 * rest go through an HTTP client with one digest retry. A tunnel is a GET and a POST that meet in
 * a Session through their cookie: the GET returns a streaming body whose reads capture challenges
 * and count RTSP answers, while the POST copies its request body through RtspPostRewriter. A timer
 * per command shuts both connections when answers fall behind.
 */
#include <atomic>
#include <cstring>

#include "base/text/text.h"
#include "base/utils/pool.h"
#include "devicetools/fetch/auth.h"
#include "fmt/format.h"
#include "httpclient/client.h"
#include "httpclient/devicelimits.h"
#include "httpclient/url.h"
#include "metadataevents/httpnet/conn.h"
#include "metadataevents/httpnet/httpnet.h"
#include "metadataevents/httpnet/rtsp.h"
#include "metadataevents/httpnet/wire.h"

namespace metadataevents::httpnet {
namespace {

using Clock = std::chrono::steady_clock;

// The digest request counter of the process: the first answer carries 2.
std::atomic<int64_t> digest_counter{1};

tl::unexpected<errors::Error> Failed(std::string_view what, const errors::Error& cause) {
  return tl::unexpected(ErrFmt(what, cause));
}

// A read of zero bytes means the end, so this body ends at its first read.
class EmptyBody final : public Body {
 public:
  errors::Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
  void Close() override {}
};

}  // namespace

// Puts the step before the cause's message: "could not dial device" with the cause "refused" gives
// "in doRTSP, could not dial device, refused".
errors::Error ErrFmt(std::string_view what, const errors::Error& cause) {
  return errors::Error::WithText(cause, fmt::format("in doRTSP, {}, {}", what, cause.Message()));
}

// Counts status lines by their version text, which needs the trailing space; a request line ending
// in "RTSP/1.0" does not match.
uint64_t AnswerCounter::Feed(std::string_view chunk) {
  static constexpr std::string_view kMark = "RTSP/1.0 ";
  std::string data = carry_;
  data.append(chunk);
  uint64_t n = 0;
  for (size_t p = data.find(kMark); p != std::string::npos; p = data.find(kMark, p + 1)) ++n;
  // Keeps the last 8 bytes, one fewer than the 9-byte mark. A mark cut as "RTSP/1" and ".0 200" is
  // found on the second call, and none is counted twice because the carry cannot hold a whole one.
  size_t keep = std::min(data.size(), kMark.size() - 1);
  carry_ = data.substr(data.size() - keep);
  return n;
}

// Changes req.header as it goes: Host and, with a digest, Authorization are set there, so a retry
// with the same request writes over the old answer. Without a digest the password is not used.
errors::Result<RequestText> RequestHead(
    Request& req, const http::client::URL& u, const std::string& username,
    const std::string& password, const std::optional<devicetools::fetch::AuthState>& digest) {
  RequestText t;
  t.line = fmt::format("{} {} HTTP/1.1\r\n", req.method, u.RequestURI());
  req.header.Set("Host", u.hostname);
  if (digest) {
    devicetools::fetch::AuthState st = *digest;
    // The counter is shared by all sessions and both modes, so reusing a nonce on another
    // connection still sends a higher nc.
    st.nc = ++digest_counter;
    // The device API's digest answer: nc as RFC 7616 writes it (eight hex digits, unquoted),
    // which devices take as they take the answers of the device API client.
    devicetools::fetch::Request dr;
    dr.method = req.method;
    dr.url = req.url;
    if (auto s = devicetools::fetch::SetDigestAuth(dr, st, username, password); !s) {
      return Failed("could not build auth header value", s.error());
    }
    req.header.Set("Authorization", dr.header.Get("Authorization"));
  }
  for (const auto& [name, values] : req.header.Fields()) {
    for (const auto& v : values) t.headers += fmt::format("{}: {}\r\n", name, v);
  }
  // The blank line that ends the head.
  t.headers += "\r\n";
  return t;
}

errors::Status ParseHeadLine(Head& h, const std::string& line, bool first) {
  if (first) {
    std::string_view s = line;
    size_t sp = s.find(' ');
    std::string field;
    // Takes the text between the first and second spaces, so "HTTP/1.1 200 OK" gives "200". A line
    // with no space leaves the field empty and fails below.
    if (sp != std::string_view::npos) {
      std::string_view after = s.substr(sp + 1);
      field = std::string(after.substr(0, after.find(' ')));
    }
    int code = 0;
    // Nine digits at most keeps std::stoi in range: 999999999 still fits a 32-bit int.
    bool ok = !field.empty() && field.size() <= 9;
    for (char c : field) ok = ok && c >= '0' && c <= '9';
    if (ok) code = std::stoi(field);
    if (!ok) {
      return Failed("status code is not an int: " + field,
                    errors::Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax",
                                              text::Quote(field))));
    }
    h.resp.status_code = code;
  } else {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      return Failed("invalid incoming header line: " + line, errors::Error("invalid response"));
    }
    std::string name = line.substr(0, colon);
    std::string value(text::TrimSpace(std::string_view(line).substr(colon + 1)));
    if (name == "WWW-Authenticate") {
      // Returns before the header is stored, so a Basic challenge never reaches the values that
      // DoRTSP gives to ParseChallenges.
      if (value.find("Basic") != std::string::npos) {
        return {};
      }
      if (value.find("Digest") != std::string::npos) h.digest = true;
    }
    h.resp.header.Set(http::client::Header::Canonical(name), value);
  }
  return {};
}

namespace {

// The GET side's stream: the bytes read past the head, then the connection.
class TunnelBody final : public Body {
 public:
  // on_stop_ is the last member, so it is built after the others and destroyed before them. Its
  // callback holds its own reference to the connection and does not touch this object.
  TunnelBody(std::shared_ptr<Conn> conn, std::string rest, std::shared_ptr<Session> session,
             std::optional<LineTransformer> capture, std::stop_token stop, Limits limits)
      : conn_(std::move(conn)),
        rest_(std::move(rest)),
        session_(std::move(session)),
        capture_(std::move(capture)),
        limits_(limits),
        on_stop_(stop, [c = conn_] { c->Shutdown(); }) {}
  ~TunnelBody() override { Close(); }

  errors::Result<std::size_t> Read(char* buf, std::size_t len) override {
    std::size_t n = 0;
    // Bytes that came in with the response head are served first and pass through the same capture
    // and counting below, so a challenge or answer among them is not missed.
    if (pos_ < rest_.size()) {
      n = std::min(len, rest_.size() - pos_);
      std::memcpy(buf, rest_.data() + pos_, n);
      pos_ += n;
    } else {
      auto r = conn_->Read(buf, len);
      if (!r) {
        // The deadline marks the session silent before it shuts the connection, which lets this
        // failure be told from an ordinary read error.
        if (session_->Silent()) {
          return errors::Fail(errors::Error::Of(
              ErrDeviceSilent, fmt::format("no answer to an RTSP command within {}",
                                           text::FormatDuration(limits_.rtsp_timeout))));
        }
        return r;
      }
      n = *r;
    }
    std::string_view got(buf, n);
    // A count of zero is the end of the stream and makes the transformer hand over a last line
    // without CRLF. Callers should therefore pass a len above zero.
    if (capture_) capture_->Feed(got, n == 0);
    if (n > 0) {
      if (uint64_t a = answers_.Feed(got)) session_->AnswersSeen(a);
    }
    return n;
  }

  void Close() override {
    // Close can be called by the owner and again by the destructor; only the first call acts.
    if (closed_.exchange(true)) return;
    conn_->Shutdown();
    // A session whose GET side has ended serves no POST side any more.
    RemoveSession(session_);
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::string rest_;
  std::size_t pos_ = 0;
  std::shared_ptr<Session> session_;
  std::optional<LineTransformer> capture_;
  Limits limits_;
  AnswerCounter answers_;
  std::atomic<bool> closed_{false};
  std::stop_callback<std::function<void()>> on_stop_;
};

// Reads up to the blank line in steps of 16 bytes, and hands back what came after it in
// Head::rest. If the last step brings "\r\n\r\nRTSP/1.0 200", rest becomes "RTSP/1.0 200". The
// caller must use those bytes before reading the connection again.
errors::Result<Head> ReadResponse(Conn& conn, const std::stop_token& stop, const Limits& limits) {
  Head h;
  // One deadline for the whole head, so a device that sends a byte now and then cannot stretch it.
  const auto deadline = Clock::now() + limits.head_timeout;
  std::string line;
  std::string buf;  // what the last 16-byte read brought and is not used yet
  bool first = true;
  size_t lines = 0;
  for (;;) {
    size_t lf = buf.find('\n');
    if (lf == std::string::npos) {
      line += buf;
      buf.clear();
      // Checked before a line end is found, so a line that never ends cannot grow without bound;
      // the check further down covers the final piece.
      if (line.size() > limits.max_header_line_bytes) {
        return errors::Failf("in doRTSP, header line longer than {} bytes",
                             limits.max_header_line_bytes);
      }
      char tmp[16];
      auto n = conn.Read(tmp, sizeof tmp, deadline);
      if (!n || *n == 0) {
        // A stop shuts the connection, which shows up here as a failed or empty read; it is
        // reported as a cancellation instead.
        if (stop.stop_requested()) return errors::Fail(ErrCanceled);
        return Failed("could not read line fragment in header",
                      n ? errors::Error("EOF") : n.error());
      }
      buf.assign(tmp, *n);
      continue;
    }
    line.append(buf, 0, lf);
    buf.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > limits.max_header_line_bytes) {
      return errors::Failf("in doRTSP, header line longer than {} bytes",
                           limits.max_header_line_bytes);
    }
    if (line.empty()) {
      h.rest = std::move(buf);
      return h;
    }
    // The status line counts towards the limit, the closing blank line does not.
    if (++lines > limits.max_header_lines) {
      return errors::Failf("in doRTSP, more than {} header lines", limits.max_header_lines);
    }
    if (auto st = ParseHeadLine(h, line, first); !st) return tl::unexpected(st.error());
    first = false;
    line.clear();
  }
}

// Sends only the head; a POST's body follows through the rewriter.
errors::Status SendRequestLineByLine(Conn& conn, Request& req, const http::client::URL& u,
                                     const std::string& username, const std::string& password,
                                     const std::optional<devicetools::fetch::AuthState>& digest) {
  auto text = RequestHead(req, u, username, password, digest);
  if (!text) return tl::unexpected(text.error());
  if (auto w = conn.WriteAll(text->line); !w)
    return Failed("could not send connection string", w.error());
  if (auto w = conn.WriteAll(text->headers); !w)
    return Failed("could not send header line: " + text->headers, w.error());
  return {};
}

// The header wins over the field, and a malformed value gives -1. Eighteen digits at most always
// fit in int64_t, so std::stoll cannot overflow.
int64_t GetContentLength(const Request& req) {
  if (!req.header.Has("Content-Length")) return req.content_length;
  std::string v = req.header.Get("Content-Length");
  if (v.empty() || v.size() > 18) return -1;
  for (char c : v)
    if (c < '0' || c > '9') return -1;
  return std::stoll(v);
}

}  // namespace

Limits LimitsFromSettings(const utils::SettingLookup& lookup) {
  // Starts from the defaults of Limits; tcp_keepalive is not read from settings here.
  Limits l;
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_CONNECT_TIMEOUT", l.connect_timeout);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_HEAD_TIMEOUT", l.head_timeout);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_RTSP_TIMEOUT", l.rtsp_timeout);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_MAX_HEADER_LINE_BYTES",
                             l.max_header_line_bytes);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_MAX_HEADER_LINES", l.max_header_lines);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_MAX_CAPTURE_BYTES", l.max_capture_bytes);
  return l;
}

// One thread is enough for the deadlines, as each task only compares counts and shuts connections.
DigestHandler::DigestHandler(Limits limits)
    : limits_(limits),
      timers_(std::make_unique<utils::WorkerPool>(utils::WorkerPool::Options{
          .threads = 1, .name = "rtsp-deadlines", .runQueuedAtStop = false})) {}

// DoRTSP uses the pool by reference, so the handler must outlive its running calls.
DigestHandler::~DigestHandler() { timers_->Stop(); }

namespace {

// Runs one side of a tunnel: joins the session, dials, sends the head, then branches by method. A
// digest passed in marks the second attempt, which limits the recursion below to one level.
errors::Result<Response> DoRTSP(Request& req, const std::string& username,
                                const std::function<std::string()>& getPassword,
                                std::optional<devicetools::fetch::AuthState> digest,
                                const Limits& limits, utils::WorkerPool& timers) {
  bool capture = false;
  if (req.header.Get(kLineTransformerHeader) == "true") {
    // The marker is meant for this code, so it is taken off before the headers are written to the
    // device.
    req.header.Del(kLineTransformerHeader);
    capture = true;
  }
  const std::string cookie = req.header.Get("X-Sessioncookie");
  if (cookie.empty()) return errors::Fail(ErrNoSessionCookie);
  auto session = GetSession(cookie, req.stop);
  const bool retried = digest.has_value();
  // Reuses what an earlier request of this session learned, so the POST can authenticate without a
  // 401 of its own. As retried stays false here, a GET refused with this digest may still try once
  // more.
  if (!digest) digest = session->Digest();

  auto u = http::client::ParseURL(req.url);
  if (!u) return Failed("could not dial device", u.error());
  const bool tls = text::ToLower(u->scheme) == "https";
  const std::string port = !u->port.empty() ? u->port : tls ? "443" : "80";
  Conn::DialOptions dopts;
  dopts.connect_timeout = limits.connect_timeout;
  dopts.tcp_keepalive = limits.tcp_keepalive;
  dopts.write_timeout = limits.head_timeout;
  auto dialed = Conn::Dial(u->hostname, port, tls, dopts, req.stop);
  if (!dialed) {
    if (req.method == "POST") RemoveSession(session);
    return Failed("could not dial device", dialed.error());
  }
  std::shared_ptr<Conn> conn = *dialed;
  const bool post = req.method == "POST";
  session->Attach(!post, conn);
  // The request's end closes the connection (and the body being copied).
  std::function<void()> on_stop = [conn, close = req.close_body] {
    conn->Shutdown();
    if (close) close();
  };
  // Held by pointer so that it can be dropped before the connection passes to a retry or a body.
  // If the stop has already been requested, the callback runs right here.
  auto watcher =
      std::make_unique<std::stop_callback<std::function<void()>>>(req.stop, std::move(on_stop));

  if (auto s = SendRequestLineByLine(*conn, req, *u, username, getPassword(), digest); !s) {
    if (post) RemoveSession(session);
    return tl::unexpected(s.error());
  }

  if (post) {
    // Removes the session from the registry on every way out of the POST branch, success included.
    // The GET body holds its own reference, so the object can live on.
    struct Remove {
      std::shared_ptr<Session> s;
      ~Remove() { RemoveSession(s); }
    } remove{session};
    if (!req.device_id) return errors::Fail(ErrNoDeviceID);
    // Weak, so that a pending deadline does not keep an ended session alive.
    std::weak_ptr<Session> weak = session;
    const auto timeout = limits.rtsp_timeout;
    // The realm built from the device id is used only when the rewriter has to make up a
    // challenge.
    RtspPostRewriter rewriter([&](std::string_view data) { return conn->WriteAll(data); }, username,
                              getPassword, session, "TARN_" + *req.device_id, capture,
                              limits.rtsp_timeout,
                              [&timers, weak, timeout](uint64_t n) {
                                // Command n must have at least n answers in the session once the
                                // timeout has passed. If command 3 is followed by only 2 answers
                                // in that time, both connections are shut.
                                timers.SubmitAfter(timeout, [weak, n](std::stop_token) {
                                  if (auto s = weak.lock()) s->ExpireIfUnanswered(n);
                                });
                              });
    if (req.body) {
      std::string chunk(65535, '\0');
      for (;;) {
        // Each read goes to the rewriter as one base64 text, so the body must return whole texts
        // of at most 65535 bytes.
        auto n = req.body->Read(chunk.data(), chunk.size());
        if (!n) {
          // A closed pipe is the normal end of the commands. A stop leaves the loop too, and
          // ReadResponse then reports it as canceled when its read fails.
          if (n.error().Is(http::client::ErrClosedPipe) || req.stop.stop_requested()) break;
          return Failed("unexpected error when reading request body", n.error());
        }
        if (*n == 0) break;
        auto w = rewriter.Write(std::string_view(chunk.data(), *n));
        if (!w) {
          // Passed on unwrapped, so the caller gets the silent-device error as GetChallenge made
          // it.
          if (w.error().Is(ErrDeviceSilent)) return tl::unexpected(w.error());
          return Failed("could not send body chunk", w.error());
        }
      }
      if (req.close_body) req.close_body();
      req.body.reset();
    }
    // No digest retry is made for a POST: its body has been consumed by now. Only the status and
    // headers are kept from the answer.
    auto head = ReadResponse(*conn, req.stop, limits);
    if (!head) return tl::unexpected(head.error());
    head->resp.body = std::make_unique<EmptyBody>();
    return std::move(head->resp);
  }

  auto head = ReadResponse(*conn, req.stop, limits);
  if (!head) return tl::unexpected(head.error());
  // The Digest challenge header decides this, not the status code. The retry dials a new
  // connection, so this one is shut.
  if (head->digest) {
    conn->Shutdown();
    if (retried) {
      // This 401 is returned as a result and not as a failure, so the cleanup in DoDigestAuth does
      // not run and the session must be removed here.
      RemoveSession(session);
      Response r;
      r.status_code = 401;
      r.body = std::make_unique<EmptyBody>();
      return r;
    }
    auto parsed =
        devicetools::fetch::ParseChallenges(head->resp.header.Values("Www-Authenticate"), false);
    if (!parsed) return tl::unexpected(parsed.error());
    // Stored for the POST side, which picks it up through Digest() before sending its head.
    session->SetDigest(parsed->state);
    // Put back because the nested call looks for the marker again and would otherwise not capture.
    if (capture) req.header.Set(kLineTransformerHeader, "true");
    // The nested call registers its own watcher; keeping this one would run close_body twice on a
    // stop.
    watcher.reset();
    return DoRTSP(req, username, getPassword, parsed->state, limits, timers);
  }
  std::optional<LineTransformer> lt;
  if (capture && req.method == "GET") {
    std::weak_ptr<Session> weak = session;
    lt.emplace(
        kChallengePrefix,
        [weak](std::string_view line) {
          // Copied, because the view points into the transformer's buffer or the reader's.
          if (auto s = weak.lock()) s->Capture(std::string(line));
        },
        limits.max_capture_bytes);
  }
  // A stop that falls between the two watchers is not lost: a stop_callback built after the
  // request runs its callback at once.
  watcher.reset();  // the body's own watcher takes over
  head->resp.body = std::make_unique<TunnelBody>(conn, std::move(head->rest), session,
                                                 std::move(lt), req.stop, limits);
  return std::move(head->resp);
}

// Ordinary mode: one retry answering a 401's Digest challenge, on libcurl.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  errors::Result<std::size_t> Read(char* buf, std::size_t len) override {
    // Once everything has been read this is zero, which marks the end.
    std::size_t n = std::min(len, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// Sends the request plainly first and repeats it only for a 401 with a Digest challenge. The
// password is fetched only for that repeat, and its answer is returned whatever the status, so a
// second 401 reaches the caller.
errors::Result<Response> DoForceDigestAuth(Request& req, const std::string& username,
                                           const std::function<std::string()>& getPassword) {
  static http::client::Client client(http::client::WithDeviceLimits(
      http::client::Options{.keep_alive = false, .verify_peer = false},
      http::client::ProcessDeviceLimits()));
  http::client::Request cr;
  cr.method = req.method;
  cr.url = req.url;
  cr.header = req.header;
  cr.stop = req.stop;
  if (req.body) {
    // Read into memory in full, because the same body may have to be sent twice.
    auto all = http::client::ReadAll(*req.body);
    if (!all) return tl::unexpected(all.error());
    cr.body = std::move(*all);
    if (req.close_body) req.close_body();
  }
  auto first = client.Do(cr);
  if (!first) return tl::unexpected(first.error());
  auto convert = [](http::client::Response r) {
    Response out;
    out.status_code = r.status_code;
    out.header = std::move(r.header);
    out.body = std::make_unique<StringBody>(std::move(r.body));
    return out;
  };
  if (first->status_code != 401) return convert(std::move(*first));
  auto parsed =
      devicetools::fetch::ParseChallenges(first->header.Values("Www-Authenticate"), false);
  if (!parsed) return tl::unexpected(parsed.error());
  if (parsed->state.scheme != devicetools::fetch::AuthScheme::kDigest)
    return convert(std::move(*first));
  devicetools::fetch::AuthState st = parsed->state;
  st.nc = ++digest_counter;
  // A scratch request, used only to work out the Authorization value, which is then copied onto
  // the real one.
  devicetools::fetch::Request dr;
  dr.method = req.method;
  dr.url = req.url;
  if (auto s = devicetools::fetch::SetDigestAuth(dr, st, username, getPassword()); !s) {
    return tl::unexpected(s.error());
  }
  cr.header.Set("Authorization", dr.header.Get("Authorization"));
  auto second = client.Do(cr);
  if (!second) return tl::unexpected(second.error());
  return convert(std::move(*second));
}

}  // namespace

// Either header may carry the tunnel type. The request is taken by value, so the header changes
// made on the way do not reach the caller's copy.
errors::Result<Response> DigestHandler::DoDigestAuth(
    Request req, const std::string& username, const std::function<std::string()>& getPassword) {
  if (req.header.Get("Content-Type") == kTunnelContentType ||
      req.header.Get("Accept") == kTunnelContentType) {
    req.content_length = GetContentLength(req);
    const std::string cookie = req.header.Get("X-Sessioncookie");
    auto res = DoRTSP(req, username, getPassword, std::nullopt, limits_, *timers_);
    // A GET side that failed leaves no session for a POST side to find.
    if (!res && !cookie.empty()) RemoveSession(cookie);
    return res;
  }
  return DoForceDigestAuth(req, username, getPassword);
}

}  // namespace metadataevents::httpnet
