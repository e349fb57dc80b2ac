#pragma once
// The one WAV layout every meeting audio file is written in: 16 kHz, one channel, 16-bit
// integer PCM behind a fixed 44-byte header whose "data" chunk starts at offset 36, its size at
// offset 40. Both size fields stay 0 while a capture records; finalising (or dropping) the
// writer fills them, and repair_wav_header rebuilds them from the length of a file that was
// never finalised.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "desktop/meeting/model/detail/file_handle.h"
#include "support/base/result.h"

namespace hesk::meeting {

inline constexpr std::size_t kTrackWavHeaderBytes = 44;
inline constexpr std::uint32_t kTrackWavSampleRate = 16000;
inline constexpr std::uint16_t kTrackWavChannels = 1;
inline constexpr std::uint16_t kTrackWavBitsPerSample = 16;
// Offsets of the two size fields and of the data chunk's id.
inline constexpr std::size_t kRiffSizeOffset = 4;
inline constexpr std::size_t kDataIdOffset = 36;
inline constexpr std::size_t kDataSizeOffset = 40;
// The RIFF size (file length - 8) is 32 bits wide, so a file holds at most this many sample
// bytes: about 37 hours at 32,000 bytes a second.
inline constexpr std::uint64_t kMaxTrackDataBytes = 0xFFFFFFFFull - (kTrackWavHeaderBytes - 8);
inline constexpr std::size_t kTrackWavBufferBytes = 8192;

// An open track file. Samples go through an 8,192-byte buffer. Not thread-safe: one writer
// thread owns it.
class TrackWavWriter {
 public:
  TrackWavWriter(TrackWavWriter&& other) noexcept;
  TrackWavWriter& operator=(TrackWavWriter&& other) noexcept;
  TrackWavWriter(const TrackWavWriter&) = delete;
  TrackWavWriter& operator=(const TrackWavWriter&) = delete;
  // A writer dropped before finalize() is finalised here, errors ignored, so the header always
  // matches what reached the disk.
  ~TrackWavWriter() noexcept;

  // Appends one sample, little-endian. Fails with the system's text when the buffer cannot be
  // written out, or when the file is full (the 32-bit sizes could not describe it).
  support::Result<void> write_sample(std::int16_t sample);
  support::Result<void> write_samples(std::span<const std::int16_t> samples);

  // Writes out what the buffer holds (at first the header). Fails with the system's text.
  support::Result<void> flush() { return flush_buffer(); }

  // Writes out the buffer, then the RIFF size (data bytes + 36) and the data size, and closes
  // the file. Fails with the system's text. Once called (whatever its outcome) the writer takes
  // no more samples and its destructor does nothing.
  support::Result<void> finalize();

  // Sample bytes accepted so far.
  std::uint64_t data_bytes() const { return data_bytes_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend support::Result<TrackWavWriter> create_track_wav_writer(const std::filesystem::path& path,
                                                                 std::string_view label);
  TrackWavWriter(detail::FileHandle file, std::filesystem::path path);

  support::Result<void> put(const char* bytes, std::size_t size);
  support::Result<void> flush_buffer();

  detail::FileHandle file_;
  std::filesystem::path path_;
  std::array<char, kTrackWavBufferBytes> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t data_bytes_ = 0;
  bool finalized_ = false;
};

// Creates `path` (or truncates it) for writing, readable by the user alone (0600), and puts the header with both sizes
// 0 in the buffer. `label` names the file in errors ("mic", "system", "merged meeting", ...): "failed to create {label}
// WAV: {error}", "failed to initialize {label} WAV writer: {error}". A symbolic link at `path` is never followed
// ("{path} is a symbolic link, which is not followed") and a named pipe is not written into ("{path} is not a regular
// file"); either leaves what is there untouched.
support::Result<TrackWavWriter> create_track_wav_writer(const std::filesystem::path& path, std::string_view label);

}  // namespace hesk::meeting
