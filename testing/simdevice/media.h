// The simulated device's RTSP-over-HTTP metadata tunnel at "/tarn-media/media.amp", on a port
// of its own (HTTP or HTTPS) on 127.0.0.1. A GET and a POST carrying one "x-sessioncookie"
// form a tunnel: HTTP digest is asked for on both as on the device's other paths; the POST
// body's base64 RTSP commands are answered on the GET stream, each command's RTSP digest line
// checked (the first command whose nonce is not the device's is answered 401 with the
// device's challenge line); SETUP answers the "Session"; after PLAY, channel-0 RTP frames of
// XML event notifications go out at the set rate, optionally with frames of another channel
// between them and each frame split over two writes.
//
// With `device` set, the port serves that simulated device's API as well (other paths are
// relayed to it), as one device serves both.
//
// Thread-safe: each connection is served on a thread of its own; the test may read what was
// seen and flip faults at any time. The destructor closes every connection and joins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace simdevice {

class SimDevice;

struct MediaOptions {
  std::string serial = "ACCC8E012345";
  std::string username = "root";
  std::string password = "pass";
  bool https = false;
  bool http_digest = true;              // false: the tunnel's HTTP requests need no credentials
  std::string qop = "auth";             // offered in the HTTP challenge; "" offers none
  std::string opaque;                   // "" sends none
  bool rtsp_digest = true;              // false: commands are answered without an RTSP challenge
  bool answer_commands = true;          // false: commands are read and never answered
  bool endless_header_line = false;     // the GET answer's head never ends its second line
  double events_per_second = 0;         // after PLAY; 0 sends none
  int max_events = -1;                  // then the stream stays open and quiet; -1: no end
  bool close_after_max_events = false;  // instead the device closes the GET side
  bool other_channel_frames = false;    // a channel-1 frame before each event frame
  bool split_frames = false;            // each frame in two writes
  // The XML of event n (from 0); the default is a relay trigger of the maker's streams.
  std::function<std::string(uint64_t n)> event_xml;
  // The device API of the same device (plain HTTP, outliving the tunnel): a connection whose
  // first request is for another path is relayed to it unchanged (and stays relayed), and the
  // tunnel's credentials are its accounts (so a password changed on it holds for the stream
  // too); username and password are then unused.
  const SimDevice* device = nullptr;
};

struct SeenTunnelRequest {
  std::string method;
  std::string cookie;
  std::string authorization;  // as sent
  std::string nc;
  bool authorized = false;
  int status = 0;
};

struct SeenCommand {
  std::string method;
  std::string uri;  // as on the request line
  std::string cseq;
  std::string authorization;  // the RTSP digest line's value, as sent
  std::string nonce;          // the nonce it names
  bool digest_ok = false;     // its response is right for the nonce and realm it names
  int status = 0;             // the status answered (0: none)
};

class MediaTunnel {
 public:
  static errors::Result<std::unique_ptr<MediaTunnel>> Start(MediaOptions options = {});
  ~MediaTunnel();
  MediaTunnel(const MediaTunnel&) = delete;
  MediaTunnel& operator=(const MediaTunnel&) = delete;

  // "http://127.0.0.1:<port>" (or https): the device's base address.
  std::string BaseURL() const;
  // The device's own RTSP nonce (its challenge line carries it).
  std::string RtspNonce() const;
  std::string Realm() const;  // "TARN_" + serial

  std::vector<SeenTunnelRequest> Requests() const;
  std::vector<SeenCommand> Commands() const;
  uint64_t EventsSent() const;
  int OpenTunnels() const;  // GET sides being served
  // Waits until pred holds on the state, or the time-out; the state changes wake it.
  bool WaitFor(const std::function<bool(const MediaTunnel&)>& pred,
               std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit MediaTunnel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A metadata stream document with one notification: topic "<prefix>:<path>" with the prefix
// declared on the NotificationMessage, and the given items.
std::string EventNotificationXML(const std::string& ns_uri, const std::string& path,
                                 const std::string& utc_time,
                                 const std::vector<std::pair<std::string, std::string>>& source,
                                 const std::vector<std::pair<std::string, std::string>>& data);

}  // namespace simdevice
