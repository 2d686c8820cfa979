// The site's WebRTC signaling handler as the start-up builds it: the GStreamer stack, an ICE
// statistics interval of 1 h, relay not forced, a set-up time-out of 30 s, data channels
// bridged to the data proxy address ("127.0.0.1:<API port>").
//
// TARN_SC_WEBRTC_LOCAL_ADDRESSES (comma-separated IP addresses): gather only these instead of
// the host's interfaces (the tests' loopback); TARN_SC_WEBRTC_FORCE_RELAY=1: relay-only ICE.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "remoteaccess/webrtcsignaling/webrtcsignaling.h"

namespace webrtc {

// network_proxy gives the outgoing proxy text at the time of each new session ("" for none).
std::shared_ptr<webrtcsignaling::MessageHandler> NewWebRTCMessageHandler(
    std::function<std::string()> network_proxy, std::string data_proxy_address);

}  // namespace webrtc
