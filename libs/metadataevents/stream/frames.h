// The device's event data: RTSP interleaved frames ("$", channel, 16-bit length, RTP packet)
// on the GET side of the tunnel, and the ONVIF metadata XML inside channel 0's packets.
//
// Thread-safety: functions only; a ByteReader is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "metadataevents/metadata/metadata.h"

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
  // The RTP payload and the packet's marker bit (set on the last packet of a notification).
  using Handler = std::function<void(std::string_view, bool)>;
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
  bool marker_ = false;   // of the frame being completed
};

// Joins the RTP payloads of one notification, which a device splits over several packets
// when it is long: the last one carries the marker bit. A payload that is a whole XML
// document by itself passes at once (for devices that do not set the bit), and one that
// arrives while a join is pending ends that join. A notification longer than max bytes is
// dropped (Dropped counts it) and its remaining packets are skipped.
class NotificationJoiner {
 public:
  explicit NotificationJoiner(std::size_t max) : max_(max) {}
  // The notification this payload completes, if any; valid until the next call.
  std::optional<std::string_view> Add(std::string_view payload, bool marker);
  std::size_t max() const { return max_; }
  std::uint64_t Dropped() const { return dropped_; }

 private:
  std::size_t max_;
  std::string pending_, done_;
  bool skipping_ = false;
  std::uint64_t dropped_ = 0;
};

// Reads channel-0 frames as readPayload does, handing each payload with its marker bit.
errors::Status readFrames(std::stop_token stop, ByteReader& r,
                          const FrameScanner::Handler& handler);

// Reads channel-0 frames until the input ends (ErrEOF), a read fails or stop is requested,
// handing each RTP payload (the packet after its 12-byte header) to handler.
errors::Status readPayload(std::stop_token stop, ByteReader& r,
                           const std::function<void(std::string_view)>& handler);

// One metadata document as an event; localAddress is the device's host.
errors::Result<EventJSON> ParseMetadataEvent(std::string_view xml, const std::string& localAddress);

}  // namespace metadataevents::metadata
