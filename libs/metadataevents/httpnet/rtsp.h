// The pieces of a tunnel that work on RTSP text: the session two sides share, the GET side's
// capture of the device's RTSP challenge, and the POST side's rewriter that puts an RTSP
// digest line into each command. Private to httpnet (and its tests).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "devicetools/fetch/auth.h"
#include "metadataevents/httpnet/conn.h"

namespace metadataevents::httpnet {

enum class ChallengeState { kNotRequested = 0, kAwaited = 1, kReceived = 2 };

// One tunnel's state, shared by its two sides.
class Session {
 public:
  // The captured challenge line; nullopt when the caller should use the synthesized one (the
  // first request) or the context ended. Fails when state 1 lasts longer than timeout.
  errors::Result<std::optional<std::string>> GetChallenge(std::chrono::milliseconds timeout);
  void Capture(std::string line);
  ChallengeState State() const;

  void SetContext(std::stop_token stop);
  std::optional<devicetools::fetch::AuthState> Digest() const;
  void SetDigest(devicetools::fetch::AuthState state);

  // RTSP commands written and answers seen, for the answer deadline.
  uint64_t CommandSent();
  void AnswersSeen(uint64_t n);
  // Closes both sides when fewer than n answers have come; true when it did.
  bool ExpireIfUnanswered(uint64_t n);
  bool Silent() const;
  void Attach(bool get_side, std::weak_ptr<Conn> conn);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  ChallengeState state_ = ChallengeState::kNotRequested;
  std::string challenge_;
  std::optional<devicetools::fetch::AuthState> digest_;
  std::stop_token stop_;
  uint64_t commands_ = 0, answers_ = 0;
  bool silent_ = false;
  std::weak_ptr<Conn> get_conn_, post_conn_;
};

// The registry of sessions by cookie.
std::shared_ptr<Session> GetSession(const std::string& cookie, std::stop_token stop);
void RemoveSession(const std::shared_ptr<Session>& s);
void RemoveSession(const std::string& cookie);

// Splits at every "\r\n".
std::vector<std::string_view> SplitCRLF(std::string_view data);

// Hands complete lines that begin with the prefix (letters compared without regard to case)
// to the function; unfinished lines are kept up to max_buffer bytes.
class LineTransformer {
 public:
  LineTransformer(std::string prefix, std::function<void(std::string_view)> f,
                  std::size_t max_buffer);
  void Feed(std::string_view chunk, bool end);
  std::size_t Buffered() const { return incomplete_.size(); }

 private:
  bool HasPrefix(std::string_view line) const;
  std::string prefix_;
  std::function<void(std::string_view)> f_;
  std::size_t max_buffer_;
  std::string incomplete_;
};

struct RtspResource {
  std::string method;
  std::string uri;  // path, "?query", "#fragment"
};
std::optional<RtspResource> GetRtspResource(std::string_view line);

// The values of the wanted names in a challenge's "name=value" list, unquoted.
errors::Result<std::map<std::string, std::string>> GetPartsValues(
    std::string_view challenge, const std::vector<std::string>& names);

// The POST side's writer: each chunk is one base64 text; the decoded RTSP command gets its
// "Authorization: Digest" placeholder replaced and goes out base64-encoded again.
class RtspPostRewriter {
 public:
  using WriteFn = std::function<errors::Status(std::string_view)>;
  RtspPostRewriter(WriteFn destination, std::string username,
                   std::function<std::string()> getPassword, std::shared_ptr<Session> session,
                   std::string realm, bool useLineTransformer,
                   std::chrono::milliseconds rtsp_timeout,
                   std::function<void(uint64_t)> on_command);
  // Bytes written (encoded), or the failure.
  errors::Result<std::size_t> Write(std::string_view chunk);
  // The decoded data with its digest line replaced (the held-back line kept for later).
  errors::Result<std::string> ReplaceDigest(std::string_view decoded);

 private:
  WriteFn destination_;
  std::string username_;
  std::function<std::string()> getPassword_;
  std::shared_ptr<Session> session_;
  std::string realm_;
  bool useLineTransformer_;
  std::chrono::milliseconds rtsp_timeout_;
  std::function<void(uint64_t)> on_command_;
  std::string incompleteLine_;
  std::optional<RtspResource> rtspResource_;
};

}  // namespace metadataevents::httpnet
