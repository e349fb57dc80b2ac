#pragma once
// The length of a WAV file from its header alone, without decoding the samples. Files in a
// meeting folder may be half-written or come from other tools, so anything unexpected simply
// gives no length.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace hesk::meeting {

// Walks the RIFF chunks up to the first "data" chunk and gives its size in milliseconds
// (size × 1000 / (rate × channels × max(bits / 8, 1)), whole-number division) when a "fmt "
// chunk of at least 16 bytes came first. None for a missing file, a bad RIFF/WAVE header, a
// chunk that claims more bytes than the file still holds, a zero divisor or an early end.
std::optional<std::uint64_t> wav_header_duration_ms(const std::filesystem::path& wav);

}  // namespace hesk::meeting
