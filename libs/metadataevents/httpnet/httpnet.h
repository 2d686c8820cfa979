// The metadata-event library's HTTP client for RTSP tunnelled over HTTP: two requests to one
// device URL, paired by the "X-Sessioncookie" header, form one tunnel. The GET side's
// response is a long-lived stream of the device's RTSP answers and interleaved RTP data; the
// POST side's body carries the RTSP commands, one base64 text per read of the body.
//
// A request whose "Content-Type" or "Accept" is "application/x-rtsp-tunneled" is a tunnel
// side and goes over a connection of our own (TLS for an https URL, not verified, as every
// device connection; port 443 or 80 when none is written). HTTP-level digest is answered as
// every other device request of the system answers it; the RTSP commands' placeholder lines
// "Authorization: Digest" are replaced by RTSP digest lines computed against the device's
// RTSP challenge, captured on the GET side ("x-tarn-use-line-transformer: true"), or a
// synthesized one before the device has sent any.
//
// Every wait is bounded by Limits: connecting, the response head, the wait for the device's
// RTSP challenge and for the answer to each RTSP command; a tunnel whose device stays silent
// past a limit is closed on both sides, so the caller's attempt ends and its back-off applies.
//
// Other requests (ordinary mode) get one retry answering a 401's Digest challenge, on the
// libcurl client.
//
// Thread-safety: DoDigestAuth may be called from any number of threads at once; the two sides
// of one tunnel run in different threads of the caller and meet only in their session. A
// Body is used by one thread at a time; Close may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "base/utils/settings.h"
#include "httpclient/header.h"
#include "httpclient/io.h"

namespace utils {
class WorkerPool;
}

namespace metadataevents::httpnet {

inline constexpr char kTunnelContentType[] = "application/x-rtsp-tunneled";
inline constexpr char kLineTransformerHeader[] = "x-tarn-use-line-transformer";
inline constexpr char kChallengePrefix[] = "WWW-Authenticate: Digest";
// The nonce of the synthesized RTSP challenge used before the device has sent its own: 46
// characters, eight lower-case hexadecimal digits, an upper-case letter, 37 more digits.
inline constexpr char kSynthesizedNonce[] = "0a4f71c2B5e9d03a7c6b1f8e2d4a9c0b7e3f5a1d6c8b2e";

inline const errors::Sentinel ErrNoSessionCookie{"no X-Sessioncookie header"};
inline const errors::Sentinel ErrCanceled{"request canceled by the client"};
inline const errors::Sentinel ErrNoDeviceID{"expected deviceId to be added to the context"};
// The device sent no RTSP challenge, or no answer to an RTSP command, within the limit.
inline const errors::Sentinel ErrDeviceSilent{"device silent"};

// The bounds of a tunnel. Settings (TARN_SC_METADATA_<NAME>): CONNECT_TIMEOUT,
// HEAD_TIMEOUT, RTSP_TIMEOUT, MAX_HEADER_LINE_BYTES, MAX_HEADER_LINES,
// MAX_CAPTURE_BYTES.
struct Limits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds head_timeout = std::chrono::seconds(20);  // until the blank line
  // The wait for the device's RTSP challenge and for the answer to each RTSP command.
  std::chrono::milliseconds rtsp_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds tcp_keepalive = std::chrono::seconds(30);
  std::size_t max_header_line_bytes = 8 << 10;
  std::size_t max_header_lines = 100;
  std::size_t max_capture_bytes = 4 << 10;  // an unfinished line kept by the challenge capture
};
Limits LimitsFromSettings(const utils::SettingLookup& lookup);

struct Request {
  std::string method = "GET";
  std::string url;  // absolute
  http::client::Header header;
  // The POST side's body, read until its end; close_body is called once it has been copied.
  std::shared_ptr<http::client::Reader> body;
  std::function<void()> close_body;
  int64_t content_length = 0;
  // The request's context: its stop closes the connection.
  std::stop_token stop;
  // The value under the context key DeviceIdCtx: the device's ID (required on a POST side).
  std::optional<std::string> device_id;
};

// A response's body: the open connection of a GET side (after the head), empty otherwise.
class Body {
 public:
  virtual ~Body() = default;
  // Bytes into buf (at most len); 0 at the end of the stream.
  virtual errors::Result<std::size_t> Read(char* buf, std::size_t len) = 0;
  virtual void Close() = 0;
};

struct Response {
  int status_code = 200;
  http::client::Header header;
  std::unique_ptr<Body> body;  // never null
};

class DigestHandler {
 public:
  explicit DigestHandler(Limits limits = Limits{});
  ~DigestHandler();
  DigestHandler(const DigestHandler&) = delete;
  DigestHandler& operator=(const DigestHandler&) = delete;

  // The GET side returns after its head, with the connection as body; the POST side returns
  // once its body has ended or failed.
  errors::Result<Response> DoDigestAuth(Request req, const std::string& username,
                                        const std::function<std::string()>& getPassword);

  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::unique_ptr<utils::WorkerPool> timers_;  // the RTSP answer deadlines of every tunnel
};

// Tunnel sessions in the registry (tests).
std::size_t SessionCount();

}  // namespace metadataevents::httpnet
