#include "remoteaccess/webrtcproxy/webrtcproxy.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <boost/url/parse.hpp>
#include <cstring>

#include "remoteaccess/log/log.h"
#include "remoteaccess/signalingservice/boundedjson.h"
#include "remoteaccess/signalingservice/dialer.h"

namespace webrtcproxy {

std::string MsgType(std::string_view message) {
  auto j = signalingservice::ParseJSON(message);
  if (j.is_discarded() || !j.is_object()) {
    ralog::Warnf("Failed to unmarshal baseMsg: {}", "invalid JSON");
    return "";
  }
  auto it = j.find("type");
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) {
    ralog::Warnf("Failed to unmarshal baseMsg: {}", "type is not a string");
    return "";
  }
  return it->get<std::string>();
}

errors::Result<bool> IsLocalLinkAddr(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4);
    return b[0] == 169 && b[1] == 254;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    // An IPv4-mapped address counts as its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 169 && v6.s6_addr[13] == 254;
    return v6.s6_addr[0] == 0xfe && (v6.s6_addr[1] & 0xc0) == 0x80;
  }
  return errors::Failf("unable to parse address {}", address);
}

errors::Result<nlohmann::ordered_json> MarshalICECandidate(const ICECandidateInit* c,
                                                           const std::string& session_id) {
  if (!c) return errors::Fail("ICE candidate is nil");
  nlohmann::ordered_json j;
  j["sessionId"] = session_id;
  j["candidate"] = {{"candidate", c->candidate},
                    {"sdpMLineIndex", c->sdpMLineIndex.value_or(0)},
                    {"sdpMid", c->sdpMid.value_or("")}};
  return j;
}

namespace {

int Hex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

// The proxy text with its user information hidden, for log lines and errors.
std::string RedactProxy(const std::string& text) {
  auto at = text.rfind('@');
  if (at == std::string::npos) return text;
  auto start = text.find("//");
  start = start == std::string::npos ? 0 : start + 2;
  if (start > at) return text;
  return text.substr(0, start) + "***" + text.substr(at);
}

errors::Result<std::optional<ProxySettings>> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::optional<ProxySettings>{};
  ralog::Debugf("Dial through http_proxy: {}", RedactProxy(proxy));
  std::string text = proxy.rfind("//", 0) == 0 ? "http:" + proxy : proxy;
  auto u = boost::urls::parse_uri(text);
  if (!u)
    return errors::Fail(errors::Error::Wrap(
        errors::Error(u.error().message()),
        fmt::format("can't parse http proxy url: {}, error", RedactProxy(text))));
  auto d = signalingservice::NewDialer(text, signalingservice::DirectDialer());
  if (!d) return errors::Wrap(d.error(), "can't create proxy dialer");
  ProxySettings s;
  std::string host = u->host_address();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || !res)
    return errors::Wrap(errors::Error(fmt::format("lookup {}: {}", host, gai_strerror(rc))),
                        "can't create proxy dialer");
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, ip, sizeof ip);
  ::freeaddrinfo(res);
  s.ip = ip;
  s.port = u->has_port() ? std::atoi(std::string(u->port()).c_str()) : 80;
  if (u->has_userinfo()) {
    s.username = Decode(u->encoded_user());
    s.password = Decode(u->encoded_password());
  }
  return std::optional<ProxySettings>(std::move(s));
}

errors::Result<std::pair<std::shared_ptr<PeerConnection>, std::string>> NewOfferer(
    API& api, const Configuration& config,
    std::function<void(std::optional<ICECandidate>)> candidates, const std::string& proxy) {
  auto p = ParseProxy(proxy);
  if (!p) return errors::Wrap(p.error(), "failed to create peer connection");
  auto pc = api.NewPeerConnection(config, *p);
  if (!pc) return errors::Wrap(pc.error(), "failed to create peer connection");
  auto conn = *pc;
  if (auto first = conn->CreateDataChannel("first"); !first) {
    (void)conn->Close();
    return errors::Wrap(first.error(), "failed to create offer");
  }
  conn->OnICEConnectionStateChange(
      [](std::string_view s) { ralog::Debugf("ICE Connection State has changed: {}", s); });
  conn->OnICECandidate(std::move(candidates));
  auto offer = conn->CreateOfferAndSetLocal();
  if (!offer) {
    (void)conn->Close();
    return errors::Wrap(offer.error(), "failed to create offer");
  }
  return std::make_pair(conn, *offer);
}

}  // namespace webrtcproxy
