// The offering side of a remote-access WebRTC session and the JSON of its signaling: the
// message type of a signaling message, the offering peer (data channels only; TURN over TCP
// through the site's HTTP proxy), local candidates as "signaling" data, the link-local filter.
//
// Thread-safe (free functions).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"
#include "remoteaccess/webrtcproxy/peer.h"

namespace webrtcproxy {

// The "type" member; "" (and a warning) when the message does not decode.
std::string MsgType(std::string_view message);

// 169.254.0.0/16 or fe80::/10; "unable to parse address %s" when it is no IP address.
errors::Result<bool> IsLocalLinkAddr(const std::string& address);

// {"sessionId", "candidate": {"candidate", "sdpMLineIndex", "sdpMid"}}.
errors::Result<nlohmann::ordered_json> MarshalICECandidate(const ICECandidateInit* candidate,
                                                           const std::string& session_id);

// The proxy text as the stack takes it: "" gives none; "//host:port" is an http proxy; the
// host is resolved, user and password come from the URL. Errors: "can't parse http proxy url:
// %s, error: %w", "can't create proxy dialer: %w".
errors::Result<std::optional<ProxySettings>> ParseProxy(const std::string& proxy);

// The proxy text with its user and password replaced by "***" (for log lines and errors).
std::string RedactProxy(const std::string& text);

// newPeerConnection + the "first" channel + handlers + offer set as local description.
// candidates gets every local candidate (none at the end of gathering).
errors::Result<std::pair<std::shared_ptr<PeerConnection>, std::string>> NewOfferer(
    API& api, const Configuration& config,
    std::function<void(std::optional<ICECandidate>)> candidates, const std::string& proxy);

}  // namespace webrtcproxy
