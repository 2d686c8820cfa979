// The device's event data: RTSP interleaved frames ("$", channel, 16-bit length, RTP packet)
// on the GET side of the tunnel, and the ONVIF metadata XML inside channel 0's packets.
//
// Thread-safety: functions only; a ByteReader is used by one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "metadataevents/metadata/metadata.h"
#include "pkg/errors/errors.h"

namespace metadataevents::metadata {

inline const errors::Sentinel ErrEOF{"EOF"};
inline const errors::Sentinel XMLUnmarshalError{"failed to unmarshal xml"};
inline const errors::Sentinel ErrCanceledStream{"context canceled"};

// A byte source: 0 bytes is the end of input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual errors::Result<std::size_t> Read(char* buf, std::size_t len) = 0;
};

inline constexpr std::size_t kFrameReadBytes = 1500;

// The frame reader as a state machine, so that blocking and asynchronous reads share it: the
// caller reads at most Want() bytes and hands them to Feed. A frame whose length reaches
// beyond a read makes the next reads exact: Want() is then the missing rest, and its payload
// is handed over once the last of it has come.
class FrameScanner {
 public:
  using Handler = std::function<void(std::string_view)>;
  std::size_t Want() const { return need_ > 0 ? need_ : kFrameReadBytes; }
  bool Completing() const { return need_ > 0; }
  // The bytes of one read (at most Want(), at least one).
  void Feed(std::string_view got, const Handler& handler);
  // A read gave no bytes: ErrEOF, or the text for a frame cut part way.
  errors::Status End() const;
  // A read failed.
  errors::Status ReadFailed(const errors::Error& err) const;

 private:
  std::string carry_;
  std::string data_;
  std::string payload_;  // of the frame being completed
  std::size_t need_ = 0;
  bool partial_ = false;  // some of the missing rest has come
};

// Reads channel-0 frames until the input ends (ErrEOF), a read fails or stop is requested,
// handing each RTP payload (the packet after its 12-byte header) to handler.
errors::Status readPayload(std::stop_token stop, ByteReader& r,
                           const std::function<void(std::string_view)>& handler);

// One metadata document as an event; localAddress is the device's host.
errors::Result<EventJSON> ParseMetadataEvent(std::string_view xml, const std::string& localAddress);

}  // namespace metadataevents::metadata
