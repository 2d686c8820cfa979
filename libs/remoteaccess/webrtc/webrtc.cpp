/*
 * Turns environment settings and the caller's two arguments into one signaling handler. The stack
 * settings are filled first because the GStreamer API is built from them; that API then goes into
 * the options, which are moved into the handler.
 */
#include "remoteaccess/webrtc/webrtc.h"

#include "base/utils/settings.h"
#include "remoteaccess/webrtcproxy/bridge.h"
#include "remoteaccess/webrtcproxy/gst.h"

namespace webrtc {

std::shared_ptr<webrtcsignaling::MessageHandler> NewWebRTCMessageHandler(
    std::function<std::string()> network_proxy, std::string data_proxy_address) {
  webrtcproxy::StackSettings stack;
  const std::string addrs = utils::Getenv("TARN_SC_WEBRTC_LOCAL_ADDRESSES");
  // Splits at commas and skips empty pieces: "a,,b," gives a and b, and start ends at 5, the
  // text's size. An empty text adds nothing.
  std::size_t start = 0;
  while (start < addrs.size()) {
    auto comma = addrs.find(',', start);
    std::string a =
        addrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!a.empty()) stack.extraLocalAddresses.push_back(a);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The stack's held bytes follow the bridge's queue limit, so one variable sets both.
  stack.heldMessageBytes = webrtcproxy::BridgeLimitsFromEnv().inboundQueueBytes;
  stack.stepTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      utils::MustEnvVarTime("TARN_SC_WEBRTC_STACK_TIMEOUT", stack.stepTimeout));
  auto o = webrtcsignaling::OptionsFromEnv();
  o.api = webrtcproxy::NewGstAPI(stack);
  o.networkProxy = std::move(network_proxy);
  o.dataProxyAddress = std::move(data_proxy_address);
  o.iceLogInterval = std::chrono::hours(1);
  o.forceRelay = utils::Getenv("TARN_SC_WEBRTC_FORCE_RELAY") == "1";
  o.setupTimeout = std::chrono::seconds(30);
  return std::make_shared<webrtcsignaling::MessageHandler>(std::move(o));
}

}  // namespace webrtc
