// The tunnel's HTTP text, shared by the blocking sides and the I/O-loop tunnel: the request
// head, the response head's lines, the count of RTSP answers on the GET side. Private to
// httpnet and the tunnel loop (and their tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "devicetools/fetch/auth.h"
#include "httpclient/url.h"
#include "metadataevents/httpnet/httpnet.h"

namespace metadataevents::httpnet {

// "in doRTSP, <what>, <cause>", keeping the cause.
errors::Error ErrFmt(std::string_view what, const errors::Error& cause);

struct RequestText {
  std::string line;     // "METHOD uri HTTP/1.1\r\n"
  std::string headers;  // every header line and the blank line
};
// Sets "Host" and, with a digest state, an "Authorization" answering it (the process's
// digest counter advances) on req, then writes the head.
errors::Result<RequestText> RequestHead(Request& req, const http::client::URL& u,
                                        const std::string& username, const std::string& password,
                                        const std::optional<devicetools::fetch::AuthState>& digest);

struct Head {
  Response resp;
  bool digest = false;  // a Digest challenge was answered
  std::string rest;     // bytes read past the blank line
};
// One line of a response head, without its end; the status line when first.
errors::Status ParseHeadLine(Head& h, const std::string& line, bool first);

// Counts the RTSP answers that pass on the GET side ("RTSP/1.0 " status lines), across reads.
class AnswerCounter {
 public:
  uint64_t Feed(std::string_view chunk);

 private:
  std::string carry_;
};

}  // namespace metadataevents::httpnet
