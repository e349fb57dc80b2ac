#include "desktop/meeting/model/track_wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "desktop/meeting/model/detail/little_endian.h"

namespace hesk::meeting {

namespace {

using detail::put_u16;
using detail::put_u32;

constexpr std::uint32_t kBytesPerFrame = kTrackWavChannels * (kTrackWavBitsPerSample / 8);

// The header a new file starts with: both sizes 0 until the writer is finalised.
std::array<char, kTrackWavHeaderBytes> creation_header() {
  std::array<char, kTrackWavHeaderBytes> header{};
  char* h = header.data();
  std::memcpy(h, "RIFF", 4);
  put_u32(h + kRiffSizeOffset, 0);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // integer PCM
  put_u16(h + 22, kTrackWavChannels);
  put_u32(h + 24, kTrackWavSampleRate);
  put_u32(h + 28, kTrackWavSampleRate * kBytesPerFrame);
  put_u16(h + 32, static_cast<std::uint16_t>(kBytesPerFrame));
  put_u16(h + 34, kTrackWavBitsPerSample);
  std::memcpy(h + kDataIdOffset, "data", 4);
  put_u32(h + kDataSizeOffset, 0);
  return header;
}

}  // namespace

TrackWavWriter::TrackWavWriter(detail::FileHandle file, std::filesystem::path path)
    : file_(std::move(file)), path_(std::move(path)) {}

TrackWavWriter::TrackWavWriter(TrackWavWriter&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      buffer_(other.buffer_),
      buffered_(std::exchange(other.buffered_, 0)),
      data_bytes_(std::exchange(other.data_bytes_, 0)),
      finalized_(std::exchange(other.finalized_, true)) {}

TrackWavWriter& TrackWavWriter::operator=(TrackWavWriter&& other) noexcept {
  if (this != &other) {
    // The writer replaced here ends as if dropped.
    TrackWavWriter replaced(std::move(*this));
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    buffer_ = other.buffer_;
    buffered_ = std::exchange(other.buffered_, 0);
    data_bytes_ = std::exchange(other.data_bytes_, 0);
    finalized_ = std::exchange(other.finalized_, true);
  }
  return *this;
}

TrackWavWriter::~TrackWavWriter() noexcept {
  if (finalized_) return;
  // Best effort: a header matching what reached the disk, and never an exception out of here.
  try {
    (void)finalize();
  } catch (...) {
  }
}

support::Result<void> TrackWavWriter::flush_buffer() {
  std::size_t done = 0;
  while (done < buffered_) {
    const ssize_t written = ::write(file_.get(), buffer_.data() + done, buffered_ - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // What did reach the file leaves the buffer, so a later flush never writes it twice.
      const std::string reason = detail::errno_text();
      std::memmove(buffer_.data(), buffer_.data() + done, buffered_ - done);
      buffered_ -= done;
      return std::unexpected(reason);
    }
    done += static_cast<std::size_t>(written);
  }
  buffered_ = 0;
  return support::ok();
}

support::Result<void> TrackWavWriter::put(const char* bytes, std::size_t size) {
  while (size > 0) {
    if (buffered_ == buffer_.size()) TRY(flush_buffer());
    std::size_t step = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes, step);
    buffered_ += step;
    bytes += step;
    size -= step;
  }
  return support::ok();
}

support::Result<void> TrackWavWriter::write_sample(std::int16_t sample) {
  return write_samples(std::span<const std::int16_t>(&sample, 1));
}

support::Result<void> TrackWavWriter::write_samples(std::span<const std::int16_t> samples) {
  if (finalized_) return std::unexpected(std::string("the WAV writer is already finalized"));
  const std::uint64_t bytes = samples.size() * std::uint64_t{2};
  if (bytes > kMaxTrackDataBytes - data_bytes_) {
    return std::unexpected(std::string("the WAV file is full: its 32-bit sizes cannot describe more samples"));
  }
  char little_endian[256];
  std::size_t i = 0;
  while (i < samples.size()) {
    std::size_t n = 0;
    for (; i < samples.size() && n + 2 <= sizeof little_endian; ++i, n += 2) {
      auto value = static_cast<std::uint16_t>(samples[i]);
      little_endian[n] = static_cast<char>(value & 0xFF);
      little_endian[n + 1] = static_cast<char>(value >> 8);
    }
    TRY(put(little_endian, n));
    data_bytes_ += n;
  }
  return support::ok();
}

support::Result<void> TrackWavWriter::finalize() {
  if (finalized_) return std::unexpected(std::string("the WAV writer is already finalized"));
  finalized_ = true;
  auto flushed = flush_buffer();
  if (!flushed) {
    file_.close();
    return flushed;
  }
  char field[4];
  const auto data = static_cast<std::uint32_t>(data_bytes_);
  put_u32(field, data + static_cast<std::uint32_t>(kTrackWavHeaderBytes - 8));
  bool sized = detail::write_all_at(file_.get(), field, 4, kRiffSizeOffset);
  if (sized) {
    put_u32(field, data);
    sized = detail::write_all_at(file_.get(), field, 4, kDataSizeOffset);
  }
  if (!sized) {
    std::string reason = detail::errno_text();
    file_.close();
    return std::unexpected(std::move(reason));
  }
  if (!file_.close()) return std::unexpected(detail::errno_text());
  return support::ok();
}

support::Result<TrackWavWriter> create_track_wav_writer(const std::filesystem::path& path, std::string_view label) {
  // A link left where a track goes would send the audio wherever it points, so none is followed;
  // a pipe there would hold the open (or the writes) until someone reads it, so the open does not
  // wait and a pipe is given back. Devices only root can make stay writable.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) {
    return std::unexpected(
        fmt::format("failed to create {} WAV: {} is a symbolic link, which is not followed", label, path.string()));
  }
  if (fd < 0 && errno == ENXIO) {
    return std::unexpected(fmt::format("failed to create {} WAV: {} is not a regular file", label, path.string()));
  }
  if (fd < 0) return std::unexpected(fmt::format("failed to create {} WAV: {}", label, detail::errno_text()));
  detail::FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(fmt::format("failed to create {} WAV: {}", label, detail::errno_text()));
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return std::unexpected(fmt::format("failed to create {} WAV: {} is not a regular file", label, path.string()));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Meeting audio is the user's alone, also when an older run left the file wider open. A device
  // keeps its rights: they are the system's, not this file's.
  if (S_ISREG(st.st_mode)) (void)::fchmod(fd, 0600);
  TrackWavWriter writer(std::move(file), path);
  const auto header = creation_header();
  if (auto put = writer.put(header.data(), header.size()); !put) {
    return std::unexpected(fmt::format("failed to initialize {} WAV writer: {}", label, put.error()));
  }
  return writer;
}

}  // namespace hesk::meeting
