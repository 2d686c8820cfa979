/*
 * Follows the HTTP answers in a backend's byte stream, so that a marked one can be rewritten with
 * other framing while those before it go through as they came. Feed is a state machine that takes
 * input cut at any point: it gathers a head, then either passes the body on by its length or
 * collects it for Rewrite. Rewrite returns the altered answer and leaves the Reframer in its ended
 * state, which it does not leave again.
 */
#include "testing/simdevice/reframe.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

namespace simdevice {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

struct Head {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;
  // Gives the first field of that name in any letter case, or null. The pointer goes into fields,
  // so it holds only as long as this Head does.
  const std::string* Get(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (EqualFold(n, name)) return &v;
    return nullptr;
  }
};

Head ParseHead(std::string_view head) {
  Head h;
  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (first) {
      h.status_line = std::string(line);
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    // A line without a colon is left out of fields, so Rewrite does not send it on.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    h.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return h;
}

}  // namespace

std::string Reframer::Feed(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    switch (state_) {
      case State::kPass:
        out.append(in);
        return out;
      case State::kEnded:
        return out;
      case State::kBody: {
        size_t n = std::min(left_, in.size());
        out.append(in.substr(0, n));
        in.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) state_ = State::kHead;
        break;
      }
      case State::kMarkedBody: {
        size_t n = std::min(left_, in.size());
        buf_.append(in.substr(0, n));
        in.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) out += Rewrite();
        break;
      }
      case State::kHead: {
        buf_.append(in);
        in = {};
        size_t end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) break;
        head_end_ = end + 4;
        Head h = ParseHead(std::string_view(buf_).substr(0, head_end_));
        const std::string* cl = h.Get("Content-Length");
        size_t length = 0;
        bool has_length = cl && !cl->empty();
        if (has_length) {
          try {
            length = std::stoul(*cl);
          } catch (...) {
            has_length = false;
          }
        }
        // Copied before buf_ is cut or cleared, because the recursive Feed below may append to
        // buf_ again.
        std::string rest = buf_.substr(head_end_);
        const std::string* mark = h.Get(kFramingHeader);
        if (mark && has_length) {
          mode_ = *mark;
          buf_.resize(head_end_);
          state_ = State::kMarkedBody;
          left_ = length;
          // With no body to wait for, the rewrite must happen now; the kMarkedBody case runs only
          // when more bytes arrive.
          if (left_ == 0) out += Rewrite();
        } else {
          out.append(buf_.substr(0, head_end_));
          buf_.clear();
          state_ = has_length ? (length > 0 ? State::kBody : State::kHead) : State::kPass;
          left_ = length;
        }
        in = {};
        // What came after the head goes through the new state.
        if (!rest.empty()) out += Feed(rest);
        return out;
      }
    }
  }
  return out;
}

std::string Reframer::Rewrite() {
  state_ = State::kEnded;
  Head h = ParseHead(std::string_view(buf_).substr(0, head_end_));
  std::string body = buf_.substr(head_end_);
  std::string out = h.status_line + "\r\n";
  const bool chunked = mode_ == "chunked";
  for (const auto& [n, v] : h.fields) {
    if (EqualFold(n, kFramingHeader) || EqualFold(n, "Connection")) continue;
    if (chunked && EqualFold(n, "Content-Length")) continue;
    out += n + ": " + v + "\r\n";
  }
  out += "Connection: close\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  if (chunked) {
    size_t half = body.size() / 2;
    for (std::string_view part :
         {std::string_view(body).substr(0, half), std::string_view(body).substr(half)}) {
      // A chunk of size zero would end the body early. A one-byte body splits into 0 and 1 bytes,
      // and only the second part is sent.
      if (part.empty()) continue;
      out += fmt::format("{:x}\r\n", part.size());
      out.append(part);
      out += "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    // The division rounds down: of a 5-byte body 2 bytes go out under "Content-Length: 5", and the
    // client is left waiting for 3 when the connection closes.
    out.append(body.substr(0, body.size() / 2));
  }
  buf_.clear();
  return out;
}

}  // namespace simdevice
