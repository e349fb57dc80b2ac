#pragma once
// Reading meeting WAV files back: the format a file declares, checked before a file is mixed or
// conditioned, and its 16-bit samples one at a time through a buffer. The sample count comes
// from the data chunk's size, so a track whose header still holds the zeros of a running
// capture reads as empty until repair_wav_header has rebuilt it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop/meeting/model/detail/file_handle.h"
#include "support/base/result.h"

namespace hesk::meeting {

enum class WavSampleFormat { Int, Float };

// What a file's format chunk declares.
struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  WavSampleFormat sample_format = WavSampleFormat::Int;

  bool operator==(const WavSpec&) const = default;
};

// An open WAV file positioned at its first sample.
class TrackWavReader {
 public:
  TrackWavReader(TrackWavReader&&) noexcept = default;
  TrackWavReader& operator=(TrackWavReader&&) noexcept = default;

  const WavSpec& spec() const { return spec_; }
  // Samples (of all channels) the data chunk's size announces.
  std::uint64_t sample_count() const { return data_bytes_ / bytes_per_sample(); }

 private:
  friend support::Result<TrackWavReader> open_track_wav_reader(const std::filesystem::path& path);
  friend support::Result<std::optional<std::int16_t>> read_track_sample(TrackWavReader& reader, std::string_view label);
  TrackWavReader(detail::FileHandle file, WavSpec spec, std::uint64_t data_bytes);
  std::uint64_t bytes_per_sample() const { return spec_.bits_per_sample <= 8 ? 1 : (spec_.bits_per_sample + 7) / 8; }

  detail::FileHandle file_;
  WavSpec spec_;
  std::uint64_t data_bytes_ = 0;  // announced by the data chunk
  std::uint64_t data_read_ = 0;
  std::array<char, 8192> buffer_{};
  std::size_t buffer_start_ = 0;
  std::size_t buffer_end_ = 0;
};

// Opens a RIFF/WAVE file and reads its chunk list up to the data chunk. The error is the cause
// alone (the system's text, or what is wrong with the header); callers word the message.
support::Result<TrackWavReader> open_track_wav_reader(const std::filesystem::path& path);

// The next 16-bit sample; none at the end of the data chunk. Errors: "failed to read {label} WAV
// sample: {error}", also when the file ends before the data chunk does or its samples are not
// 16-bit integers.
support::Result<std::optional<std::int16_t>> read_track_sample(TrackWavReader& reader, std::string_view label);

// Success for 16 kHz mono 16-bit integer samples; otherwise "{label} WAV must be 16 kHz mono
// 16-bit PCM for merge, got channels=.. sample_rate=.. bits_per_sample=.. format=Int|Float".
support::Result<void> require_merge_wav_spec(std::string_view label, const WavSpec& spec);

}  // namespace hesk::meeting
