/*
 * Keeps the state that the GET and POST connections of one RTSP-over-HTTP tunnel share, and edits
 * the RTSP text that passes through them. The GET side feeds device bytes to a LineTransformer,
 * whose callback can store a challenge line in the Session. The POST side decodes each chunk,
 * remembers the latest command's method and uri, and recomputes its digest line, waiting on the
 * Session when it needs the device's challenge. Sessions are found by cookie in a registry under
 * registry_mu; each Session guards its own fields with mu_, and where both locks are taken
 * registry_mu comes first.
 */
#include "metadataevents/httpnet/rtsp.h"

#include <array>
#include <map>

#include "base/base64/base64.h"
#include "base/text/text.h"
#include "fmt/format.h"
#include "httpclient/auth.h"
#include "httpclient/url.h"
#include "metadataevents/httpnet/httpnet.h"

namespace metadataevents::httpnet {

// --- Session ---

errors::Result<std::optional<std::string>> Session::GetChallenge(
    std::chrono::milliseconds timeout) {
  // Moves the state on by one step per caller. The first call marks the challenge as awaited and
  // returns at once, because the device sends a challenge only after it has seen a command. Later
  // calls block until Capture runs. A timeout leaves the state at kAwaited, so the next call waits
  // again.
  std::unique_lock l(mu_);
  if (state_ == ChallengeState::kNotRequested) {
    state_ = ChallengeState::kAwaited;
    return std::optional<std::string>();
  }
  if (state_ == ChallengeState::kAwaited) {
    // Copied under the lock, since SetContext may replace stop_ while this wait has the mutex
    // released.
    std::stop_token stop = stop_;
    bool changed =
        cv_.wait_for(l, stop, timeout, [&] { return state_ != ChallengeState::kAwaited; });
    if (!changed) {
      // The wait also ends without a challenge when the context stops; that is reported as no
      // challenge, not as a silent device.
      if (stop.stop_requested()) return std::optional<std::string>();
      return errors::Fail(errors::Error::Of(
          ErrDeviceSilent, fmt::format("no RTSP challenge from the device within {}",
                                       text::FormatDuration(timeout))));
    }
  }
  return std::optional<std::string>(challenge_);
}

void Session::Capture(std::string line) {
  {
    std::lock_guard l(mu_);
    // Accepted in any state, and a later challenge replaces an earlier one, so GetChallenge
    // returns the newest nonce.
    challenge_ = std::move(line);
    state_ = ChallengeState::kReceived;
  }
  cv_.notify_all();
}

ChallengeState Session::State() const {
  std::lock_guard l(mu_);
  return state_;
}

void Session::SetContext(std::stop_token stop) {
  std::lock_guard l(mu_);
  stop_ = std::move(stop);
}

std::optional<devicetools::fetch::AuthState> Session::Digest() const {
  std::lock_guard l(mu_);
  return digest_;
}

void Session::SetDigest(devicetools::fetch::AuthState state) {
  std::lock_guard l(mu_);
  digest_ = std::move(state);
}

uint64_t Session::CommandSent() {
  std::lock_guard l(mu_);
  return ++commands_;
}

void Session::AnswersSeen(uint64_t n) {
  std::lock_guard l(mu_);
  answers_ += n;
}

bool Session::ExpireIfUnanswered(uint64_t n) {
  // The connections are locked into shared pointers under mu_ but shut down after it is released,
  // so a reader woken by Shutdown can take mu_ in Silent().
  std::shared_ptr<Conn> get, post;
  {
    std::lock_guard l(mu_);
    // Both counts run over the whole session: with 2 answers seen, the check for command 2 passes
    // and the one for command 3 closes the tunnel.
    if (answers_ >= n) return false;
    // Must be set before the shutdowns, because the GET side's reader asks Silent() to explain its
    // failed read.
    silent_ = true;
    get = get_conn_.lock();
    post = post_conn_.lock();
  }
  if (get) get->Shutdown();
  if (post) post->Shutdown();
  return true;
}

bool Session::Silent() const {
  std::lock_guard l(mu_);
  return silent_;
}

void Session::Attach(bool get_side, std::weak_ptr<Conn> conn) {
  std::lock_guard l(mu_);
  (get_side ? get_conn_ : post_conn_) = std::move(conn);
}

namespace {
std::mutex registry_mu;
std::map<std::string, std::shared_ptr<Session>>& Registry() {
  // Never deleted, so the map is not destroyed with other statics at process exit. Callers must
  // hold registry_mu.
  static auto* r = new std::map<std::string, std::shared_ptr<Session>>();
  return *r;
}
}  // namespace

std::shared_ptr<Session> GetSession(const std::string& cookie, std::stop_token stop) {
  std::lock_guard l(registry_mu);
  // Whichever side comes first creates the session and the other finds it; the stop token of the
  // latest caller replaces the earlier one.
  auto& s = Registry()[cookie];
  if (!s) s = std::make_shared<Session>();
  s->SetContext(std::move(stop));
  return s;
}

void RemoveSession(const std::shared_ptr<Session>& s) {
  std::lock_guard l(registry_mu);
  // Matches the object and not the cookie, so a side that ends late cannot remove a newer session
  // stored under the same cookie.
  std::erase_if(Registry(), [&](const auto& kv) { return kv.second == s; });
}

void RemoveSession(const std::string& cookie) {
  std::lock_guard l(registry_mu);
  Registry().erase(cookie);
}

std::size_t SessionCount() {
  std::lock_guard l(registry_mu);
  return Registry().size();
}

// --- lines ---

std::vector<std::string_view> SplitCRLF(std::string_view data) {
  // Returns at least one piece, and the last is the text after the final CRLF: "a\r\nb\r\n" gives
  // "a", "b" and "". The views point into the caller's data.
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = data.find("\r\n");
    if (p == std::string_view::npos) {
      out.push_back(data);
      return out;
    }
    out.push_back(data.substr(0, p));
    data.remove_prefix(p + 2);
  }
}

LineTransformer::LineTransformer(std::string prefix, std::function<void(std::string_view)> f,
                                 std::size_t max_buffer)
    : prefix_(std::move(prefix)), f_(std::move(f)), max_buffer_(max_buffer) {}

bool LineTransformer::HasPrefix(std::string_view line) const {
  return line.size() >= prefix_.size() &&
         text::ToLower(line.substr(0, prefix_.size())) == text::ToLower(prefix_);
}

void LineTransformer::Feed(std::string_view chunk, bool end) {
  auto pieces = SplitCRLF(chunk);
  if (pieces.size() == 1) {
    incomplete_.append(pieces[0]);
    // Dropped as soon as enough bytes are there to rule the prefix out, so long non-matching data
    // is not stored.
    if (incomplete_.size() >= prefix_.size() && !HasPrefix(incomplete_)) incomplete_.clear();
    // A challenge line longer than any device writes is no challenge.
    if (incomplete_.size() > max_buffer_) incomplete_.clear();
  } else {
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      // Only the first piece can continue the line kept from the last chunk. The view given to f_
      // points into incomplete_, which is cleared next, so f_ must copy what it keeps.
      if (i == 0 && !incomplete_.empty()) {
        incomplete_.append(pieces[0]);
        if (HasPrefix(incomplete_) && incomplete_.size() <= max_buffer_) f_(incomplete_);
        incomplete_.clear();
        continue;
      }
      if (HasPrefix(pieces[i])) f_(pieces[i]);
    }
    // The last piece has no CRLF yet and becomes the new kept line, under the same prefix and size
    // rules.
    incomplete_.assign(pieces.back());
    if (incomplete_.size() > max_buffer_ ||
        (incomplete_.size() >= prefix_.size() && !HasPrefix(incomplete_))) {
      incomplete_.clear();
    }
  }
  // At the end of the stream an unterminated line counts as complete.
  if (end) {
    for (auto line : SplitCRLF(incomplete_)) {
      if (HasPrefix(line)) f_(line);
    }
    incomplete_.clear();
  }
}

// --- RTSP digest lines ---

std::optional<RtspResource> GetRtspResource(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t p = line.find(' ', start);
    f.push_back(
        line.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  // Splitting is at single spaces, so a doubled space yields an empty extra field and the line is
  // refused.
  if (f.size() != 3) return std::nullopt;
  static const std::array<std::string_view, 8> methods = {
      "PLAY",     "PAUSE",    "SETUP",         "OPTIONS",
      "DESCRIBE", "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER"};
  if (std::find(methods.begin(), methods.end(), f[0]) == methods.end()) return std::nullopt;
  std::string_view u = f[1];
  size_t scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string_view rest = u.substr(scheme_end + 3);
  size_t path_start = rest.find_first_of("/?#");
  std::string_view tail = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  RtspResource r;
  r.method = std::string(f[0]);
  size_t q = tail.find('?');
  size_t h = tail.find('#');
  std::string_view path = tail.substr(0, std::min(q, h));
  r.uri = std::string(path);
  // A '?' after the '#' belongs to the fragment: in "/a#b?c" q is 4 and h is 2, so no query is
  // added and the fragment is "b?c".
  if (q != std::string_view::npos && (h == std::string_view::npos || q < h)) {
    r.uri += "?" + std::string(tail.substr(
                       q + 1, h == std::string_view::npos ? std::string_view::npos : h - q - 1));
  }
  if (h != std::string_view::npos) r.uri += "#" + std::string(tail.substr(h + 1));
  return r;
}

errors::Result<std::map<std::string, std::string>> GetPartsValues(
    std::string_view challenge, const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = challenge.find(',', start);
    std::string_view part = challenge.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      return errors::Failf(
          "authline split gave '[]string{{{}}}', part was '{}', complete line was '{}'",
          text::Quote(part), part, challenge);
    }
    std::string name(text::TrimSpace(part.substr(0, eq)));
    std::string_view value = text::TrimSpace(part.substr(eq + 1));
    // Drops the first and last characters as the quotes; shorter values are skipped. For
    // realm="cam", nonce="ab", stale=FALSE the result holds cam and ab. A repeated name keeps its
    // last value.
    if (std::find(names.begin(), names.end(), name) != names.end() && value.size() >= 2) {
      out[name] = std::string(value.substr(1, value.size() - 2));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (const auto& n : names) {
    if (!out.count(n)) return errors::Failf("could not find digest component {} in parts", n);
  }
  return out;
}

RtspPostRewriter::RtspPostRewriter(WriteFn destination, std::string username,
                                   std::function<std::string()> getPassword,
                                   std::shared_ptr<Session> session, std::string realm,
                                   bool useLineTransformer, std::chrono::milliseconds rtsp_timeout,
                                   std::function<void(uint64_t)> on_command)
    : destination_(std::move(destination)),
      username_(std::move(username)),
      getPassword_(std::move(getPassword)),
      session_(std::move(session)),
      realm_(std::move(realm)),
      useLineTransformer_(useLineTransformer),
      rtsp_timeout_(rtsp_timeout),
      on_command_(std::move(on_command)) {}

errors::Result<std::size_t> RtspPostRewriter::Write(std::string_view chunk) {
  // Each chunk is decoded alone, so it must be a complete base64 text. The returned size counts
  // encoded output and can differ from the chunk's size.
  auto decoded = base64::Decode(chunk);
  if (!decoded) return tl::unexpected(decoded.error());
  auto replaced = ReplaceDigest(*decoded);
  if (!replaced) return tl::unexpected(replaced.error());
  std::string encoded = base64::Encode(*replaced);
  if (auto w = destination_(encoded); !w) return tl::unexpected(w.error());
  return encoded.size();
}

errors::Result<std::string> RtspPostRewriter::ReplaceDigest(std::string_view decoded) {
  std::string data = incompleteLine_;
  incompleteLine_.clear();
  data.append(decoded);
  std::vector<std::string> lines;
  for (auto l : SplitCRLF(data)) lines.emplace_back(l);
  static const std::array<std::string_view, 8> starts = {"DESC", "SETU", "OPTI", "PLAY",
                                                         "TEAR", "PAUS", "GET_", "SET_"};
  const bool ends_crlf = data.size() >= 2 && data.compare(data.size() - 2, 2, "\r\n") == 0;
  if (!ends_crlf && decoded.size() >= 4 &&
      std::find(starts.begin(), starts.end(), decoded.substr(0, 4)) != starts.end()) {
    incompleteLine_ = lines.back();
    lines.back().clear();
    if (incompleteLine_.size() > 65535)
      return errors::Fail("RTSP command line longer than 65535 bytes");
  }
  // Only the first line is tested as a command. The resource outlives the call, so a digest line
  // arriving in a later chunk is still hashed with its command's method and uri.
  if (auto r = GetRtspResource(lines.front())) {
    rtspResource_ = std::move(r);
    if (on_command_) on_command_(session_ ? session_->CommandSent() : 0);
  }
  if (rtspResource_) {
    for (auto& line : lines) {
      if (line.size() <= 20 || line.rfind("Authorization: Digest", 0) != 0) continue;
      std::string challenge;
      if (useLineTransformer_) {
        auto c = session_->GetChallenge(rtsp_timeout_);
        if (!c) return tl::unexpected(c.error());
        // No captured challenge yet: a made-up one with realm_ lets the first command go out.
        challenge = c->value_or(
            fmt::format("WWW-Authenticate: Digest realm=\"{}\", nonce=\"{}\", stale=FALSE", realm_,
                        kSynthesizedNonce));
      } else {
        challenge = line;
      }
      // Removes the 25 characters before the first pair; otherwise its name would read
      // "WWW-Authenticate: Digest realm" and not match.
      if (challenge.rfind("WWW-Authenticate: Digest ", 0) == 0) challenge.erase(0, 25);
      auto parts = GetPartsValues(challenge, {"realm", "nonce"});
      if (!parts) {
        return errors::Failf("could not extract data from challenge while RTSP parsing: {}",
                             parts.error().Message());
      }
      const std::string& realm = (*parts)["realm"];
      const std::string& nonce = (*parts)["nonce"];
      // This is the digest form without qop, so no nc or cnonce is sent. The uri hashed here must
      // be the same text as the one written into the line below.
      std::string ha1 = http::client::MD5Hex(username_ + ":" + realm + ":" + getPassword_());
      std::string ha2 = http::client::MD5Hex(rtspResource_->method + ":" + rtspResource_->uri);
      std::string response = http::client::MD5Hex(ha1 + ":" + nonce + ":" + ha2);
      line = fmt::format(
          "Authorization: Digest username=\"{}\", realm=\"{}\", algorithm=\"MD5\", nonce=\"{}\", "
          "uri=\"{}\", "
          "response=\"{}\"",
          username_, realm, nonce, rtspResource_->uri, response);
      break;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

}  // namespace metadataevents::httpnet
