// Where the simulated device's relays break an answer's framing on purpose, as a faulty device
// would: an answer its handler marked ("X-Simdevice-Framing: short" or "chunked") is rewritten
// on its way to the client. "short" announces the whole Content-Length but sends half the body
// and ends the connection; "chunked" drops the Content-Length and sends the body in chunks,
// then ends the connection. Unmarked answers (read by their Content-Length) pass unchanged;
// after an answer without a Content-Length everything passes unchanged.
//
// One Reframer per connection, used by the relay's thread only.
#pragma once

#include <string>
#include <string_view>

namespace simdevice {

inline constexpr char kFramingHeader[] = "X-Simdevice-Framing";

class Reframer {
 public:
  // The backend's next bytes in; the bytes for the client out.
  std::string Feed(std::string_view in);
  // The connection is to end once what Feed returned has been written.
  bool Ended() const { return state_ == State::kEnded; }

 private:
  enum class State { kHead, kBody, kMarkedBody, kPass, kEnded };
  std::string Rewrite();

  State state_ = State::kHead;
  std::string buf_;   // a head not yet whole, or a marked answer's head and body so far
  std::string mode_;  // of the marked answer
  size_t head_end_ = 0;
  size_t left_ = 0;  // body bytes still to come
};

}  // namespace simdevice
