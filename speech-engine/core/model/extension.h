#pragma once
// What extension records and streams share across families: where an extension is offered, how
// its four-byte tag reads, and what a stream operation reports back.

#include <cstdint>

namespace transcribe {

// Where an extension record is offered: to a run or to a stream start.
inline constexpr std::int32_t TRANSCRIBE_EXT_CONTEXT_RUN = 0;
inline constexpr std::int32_t TRANSCRIBE_EXT_CONTEXT_STREAM = 1;

// A four-byte extension tag as it lies in memory ("WHRN" is 'W','H','R','N').
constexpr std::uint32_t ext_tag(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

// What a stream operation reports back to its caller.
struct StreamUpdate {
  std::uint64_t struct_size = sizeof(StreamUpdate);
  bool changed = false;
  std::int32_t n_updates = 0;
  std::int64_t audio_fed_ms = 0;
  std::int64_t audio_processed_ms = 0;
  std::int64_t audio_pending_ms = 0;
};

}  // namespace transcribe
