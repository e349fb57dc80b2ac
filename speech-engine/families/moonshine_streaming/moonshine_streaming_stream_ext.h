#pragma once
// The stream extension record of the moonshine_streaming family, offered at stream begin: the
// caller owns it and fills at least its first 24 bytes.

#include <cstdint>

namespace transcribe::moonshine_streaming {

struct transcribe_moonshine_streaming_stream_ext {
  std::uint64_t struct_size = sizeof(transcribe_moonshine_streaming_stream_ext);
  std::uint32_t tag = 0x5453534D;  // "MSST"
  std::uint32_t reserved0 = 0;
  // Audio between partial decodes: -1 the default (240 ms), 0 or more as given.
  std::int32_t decode_interval_ms = -1;
  std::uint32_t reserved1 = 0;
};
static_assert(sizeof(transcribe_moonshine_streaming_stream_ext) == 24);

inline constexpr char kStreamExtTag[5] = "MSST";
inline constexpr std::int32_t kDefaultDecodeIntervalMs = 240;

}  // namespace transcribe::moonshine_streaming
