// Constants of the MessagePack format shared by the writer and the reader.
#pragma once

#include <cstdint>

namespace msgpack {

// Type of the timestamp extension.
inline constexpr std::int8_t kTimestampExt = -1;

}  // namespace msgpack
