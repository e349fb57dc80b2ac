/*
 * Reads a WAV file chunk header by chunk header, remembering the format when it passes one, and
 * computes the length at the first data chunk without reading its samples. The variable `at`
 * mirrors the stream position, so both must advance by the same amount in every step.
 */
#include "desktop/meeting/engine/library/wav_duration.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string_view>

namespace hesk::meeting {

namespace {

// Bytes go through unsigned char because a signed char of 0x80 or more would spread its sign into
// the higher bits.
std::uint32_t le_u32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint16_t le_u16(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

}  // namespace

std::optional<std::uint64_t> wav_header_duration_ms(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff file_size = in.tellg();
  if (file_size < 12) return std::nullopt;
  in.seekg(0);
  std::array<char, 12> riff{};
  if (!in.read(riff.data(), riff.size())) return std::nullopt;
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) return std::nullopt;

  std::optional<WavFormat> format;
  std::streamoff at = 12;
  for (;;) {
    std::array<char, 8> header{};
    // A last odd-sized chunk without its pad byte puts `at` past the end; the signed difference is
    // then negative and ends the walk.
    if (file_size - at < 8 || !in.read(header.data(), header.size())) return std::nullopt;
    at += 8;
    const std::string_view id(header.data(), 4);
    const std::uint32_t size = le_u32(header.data() + 4);
    // Checking before the body is read also keeps the fmt buffer below from growing larger than
    // the file.
    if (static_cast<std::streamoff>(size) > file_size - at) return std::nullopt;
    if (id == "data") {
      if (!format) return std::nullopt;
      const std::uint64_t bytes_per_sample = std::max<std::uint64_t>(format->bits_per_sample / 8, 1);
      const std::uint64_t divisor =
          static_cast<std::uint64_t>(format->sample_rate) * format->channels * bytes_per_sample;
      if (divisor == 0) return std::nullopt;
      // The product fits: a 32-bit size times 1000 stays far below the 64-bit limit.
      return static_cast<std::uint64_t>(size) * 1000 / divisor;
    }
    // The pad byte that follows an odd-sized chunk.
    const std::streamoff padded = static_cast<std::streamoff>(size) + (size % 2);
    if (id == "fmt ") {
      std::string body(size, '\0');
      if (!in.read(body.data(), static_cast<std::streamsize>(size))) return std::nullopt;
      if (size >= 16) format = WavFormat{le_u16(body.data() + 2), le_u32(body.data() + 4), le_u16(body.data() + 14)};
      if (size % 2 != 0) in.seekg(1, std::ios::cur);
    } else {
      in.seekg(padded, std::ios::cur);
    }
    if (!in) return std::nullopt;
    at += padded;
  }
}

}  // namespace hesk::meeting
