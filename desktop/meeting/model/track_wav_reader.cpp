/*
 * Opens a WAV file by walking its chunks until the data chunk, then hands out 16-bit samples
 * through a buffer. open_track_wav_reader leaves the descriptor at the first sample and passes it
 * to the reader together with the declared format and data size. read_track_sample then counts
 * against that size, not against the file's length, and refills the buffer when it runs out.
 * require_merge_wav_spec is a separate check on the declared format and reads nothing.
 */
#include "desktop/meeting/model/track_wav_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "desktop/meeting/model/detail/little_endian.h"

namespace hesk::meeting {

namespace {

using detail::get_u16;
using detail::get_u32;

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Reads up to `size` bytes; the count read (short only at the end of the file), or -1.
ssize_t read_some(int fd, char* into, std::size_t size) {
  // One read may return less than was asked for, so this goes on until the buffer is full or the
  // file ends. A signal that interrupts the call only repeats it; otherwise it would pass for a
  // read error.
  std::size_t total = 0;
  while (total < size) {
    ssize_t got = ::read(fd, into + total, size - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(total);
}

// Reads exactly `size` bytes: the cause on failure.
support::Result<void> read_exact(int fd, char* into, std::size_t size, std::string_view what) {
  // Tells a system error (-1) from a file that stops early, because errno says nothing useful in
  // the second case.
  ssize_t got = read_some(fd, into, size);
  if (got < 0) return std::unexpected(detail::errno_text());
  if (static_cast<std::size_t>(got) < size) return std::unexpected(fmt::format("the file ends inside its {}", what));
  return support::ok();
}

// `size` is the number of bytes present in `body`, at most 40, not the size the chunk declares.
// The 16 bytes required here cover the last basic field, bits per sample at offset 14.
support::Result<WavSpec> parse_format_chunk(const unsigned char* body, std::uint32_t size) {
  if (size < 16) return std::unexpected(std::string("the format chunk is too short"));
  WavSpec spec;
  std::uint16_t tag = get_u16(body);
  spec.channels = get_u16(body + 2);
  spec.sample_rate = get_u32(body + 4);
  spec.bits_per_sample = get_u16(body + 14);
  if (tag == kFormatExtensible) {
    // The sub-format GUID begins with the plain format tag.
    if (size < 26) return std::unexpected(std::string("the extensible format chunk is too short"));
    tag = get_u16(body + 24);
  }
  if (tag == kFormatPcm) {
    spec.sample_format = WavSampleFormat::Int;
  } else if (tag == kFormatFloat) {
    spec.sample_format = WavSampleFormat::Float;
  } else {
    return std::unexpected(fmt::format("unsupported WAV format tag {}", tag));
  }
  // sample_count and the readers work with these numbers, so zeros are turned away before a reader
  // exists.
  if (spec.channels == 0) return std::unexpected(std::string("the format chunk declares no channel"));
  if (spec.bits_per_sample == 0) return std::unexpected(std::string("the format chunk declares 0 bits per sample"));
  return spec;
}

}  // namespace

TrackWavReader::TrackWavReader(detail::FileHandle file, WavSpec spec, std::uint64_t data_bytes)
    : file_(std::move(file)), spec_(spec), data_bytes_(data_bytes) {}

support::Result<TrackWavReader> open_track_wav_reader(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(detail::errno_text());
  // From here on the handle owns the descriptor; `fd` stays in use only as a number for the reads,
  // until the handle moves into the reader.
  detail::FileHandle file(fd);

  unsigned char riff[12];
  TRY(read_exact(fd, reinterpret_cast<char*>(riff), sizeof riff, "RIFF header"));
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::unexpected(std::string("not a RIFF/WAVE file"));
  }
  std::optional<WavSpec> spec;
  while (true) {
    unsigned char chunk[8];
    ssize_t got = read_some(fd, reinterpret_cast<char*>(chunk), sizeof chunk);
    if (got < 0) return std::unexpected(detail::errno_text());
    // Fewer than 8 bytes cannot hold a chunk header, so this counts as the end of the list,
    // whether the file stops cleanly or inside a header.
    if (got < static_cast<ssize_t>(sizeof chunk)) return std::unexpected(std::string("no data chunk found"));
    const std::uint32_t size = get_u32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!spec) return std::unexpected(std::string("the data chunk comes before any format chunk"));
      // Returns without seeking, so the next byte read is the first sample. The size is taken as
      // announced; a file that is shorter shows up only while samples are read.
      return TrackWavReader(std::move(file), *spec, size);
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // A format chunk is small; anything past its first 40 bytes is skipped below.
      unsigned char body[40];
      const std::uint32_t kept = std::min<std::uint32_t>(size, sizeof body);
      TRY(read_exact(fd, reinterpret_cast<char*>(body), kept, "format chunk"));
      TRY_ASSIGN(spec, parse_format_chunk(body, kept));
      // Skips what was not kept plus the pad byte of an odd size. A chunk of 18 bytes needs no
      // skip; one of 41 keeps 40 and skips 1 + 1 = 2.
      if (::lseek(fd, static_cast<off_t>(size - kept + (size & 1)), SEEK_CUR) < 0) {
        return std::unexpected(detail::errno_text());
      }
      continue;
    }
    // Chunks are padded to an even length.
    if (::lseek(fd, static_cast<off_t>(size) + (size & 1), SEEK_CUR) < 0) return std::unexpected(detail::errno_text());
  }
}

support::Result<std::optional<std::int16_t>> read_track_sample(TrackWavReader& reader, std::string_view label) {
  if (reader.spec_.sample_format != WavSampleFormat::Int || reader.spec_.bits_per_sample != 16) {
    return std::unexpected(fmt::format("failed to read {} WAV sample: the samples are not 16-bit integers", label));
  }
  // data_read_ grows by 2 only after this test, so it cannot pass data_bytes_ and the subtraction
  // cannot wrap. With 5 bytes announced, two samples come out and the odd byte is left. The test
  // also keeps bytes of a later chunk, which the buffer may already hold, from being returned as
  // samples.
  if (reader.data_bytes_ - reader.data_read_ < 2) return std::optional<std::int16_t>();
  if (reader.buffer_end_ - reader.buffer_start_ < 2) {
    std::size_t left = reader.buffer_end_ - reader.buffer_start_;
    // A single leftover byte is the low half of the next sample, so it moves to the front and the
    // refill goes in behind it.
    std::memmove(reader.buffer_.data(), reader.buffer_.data() + reader.buffer_start_, left);
    reader.buffer_start_ = 0;
    reader.buffer_end_ = left;
    ssize_t got = read_some(reader.file_.get(), reader.buffer_.data() + left, reader.buffer_.size() - left);
    if (got < 0) return std::unexpected(fmt::format("failed to read {} WAV sample: {}", label, detail::errno_text()));
    reader.buffer_end_ += static_cast<std::size_t>(got);
    // The data chunk promised another sample but the file has none, which is an error and not a
    // normal end.
    if (reader.buffer_end_ < 2) {
      return std::unexpected(
          fmt::format("failed to read {} WAV sample: the file ends before its data chunk does", label));
    }
  }
  const auto* at = reinterpret_cast<const unsigned char*>(reader.buffer_.data() + reader.buffer_start_);
  reader.buffer_start_ += 2;
  reader.data_read_ += 2;
  // Reads the two bytes as unsigned and then reinterprets them as signed: 0xFFFF becomes -1.
  return std::optional<std::int16_t>(static_cast<std::int16_t>(get_u16(at)));
}

// An extensible file passes as well if its sub-format is PCM, because parse_format_chunk has
// already replaced the tag.
support::Result<void> require_merge_wav_spec(std::string_view label, const WavSpec& spec) {
  if (spec.channels == 1 && spec.sample_rate == 16000 && spec.bits_per_sample == 16 &&
      spec.sample_format == WavSampleFormat::Int) {
    return support::ok();
  }
  return std::unexpected(fmt::format(
      "{} WAV must be 16 kHz mono 16-bit PCM for merge, got channels={} sample_rate={} bits_per_sample={} format={}",
      label, spec.channels, spec.sample_rate, spec.bits_per_sample,
      spec.sample_format == WavSampleFormat::Int ? "Int" : "Float"));
}

}  // namespace hesk::meeting
