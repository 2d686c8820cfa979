// The WebRTC stack over GStreamer's webrtcbin and libnice: one pipeline per peer connection,
// data channels only. All peer connections of the process share one GLib main loop thread on
// which every callback but a data channel's OnMessage is delivered (webrtcbin, libnice and
// SCTP keep their own threads per connection; no user code runs on them except OnMessage,
// which must not block).
//
// Thread-safe.
#pragma once

#include <memory>

#include "remoteaccess/webrtcproxy/peer.h"

namespace webrtcproxy {

// The process's stack (GStreamer initialised on first use). settings apply to every peer
// connection made through the returned API.
std::shared_ptr<API> NewGstAPI(StackSettings settings = {});

}  // namespace webrtcproxy
