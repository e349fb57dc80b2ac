/*
 * Brings the two size fields of a track's WAV header into line with the file's real length, and
 * separately flushes a file to disk. repair_wav_header checks the length and the markers first and
 * writes only when a field is wrong, so a correct file stays untouched. It reports failures to its
 * caller, while fsync_file only logs them.
 */
#include "desktop/meeting/model/track_wav_repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "desktop/meeting/model/detail/file_handle.h"
#include "desktop/meeting/model/detail/little_endian.h"
#include "desktop/meeting/model/log_targets.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

using detail::put_u32;

using detail::get_u32;

// The largest file the 32-bit RIFF size can describe.
constexpr std::uint64_t kMaxRiffFileBytes = 0xFFFFFFFFull + 8;

// Seeks to `offset` and writes the field there, with the two texts of its failures.
support::Result<void> write_size_field(int fd, off_t offset, std::uint32_t value, std::string_view seek_failure,
                                       std::string_view write_failure) {
  if (::lseek(fd, offset, SEEK_SET) < 0)
    return std::unexpected(fmt::format("{}: {}", seek_failure, detail::errno_text()));
  char field[4];
  put_u32(field, value);
  if (!detail::write_all(fd, field, sizeof field)) {
    return std::unexpected(fmt::format("{}: {}", write_failure, detail::errno_text()));
  }
  return support::ok();
}

}  // namespace

// Succeeds in three cases: the sizes were already right, they were rewritten, or the file has
// another chunk where "data" is expected and is left alone. Success therefore does not mean that
// the header was changed.
support::Result<void> repair_wav_header(const std::filesystem::path& path) {
  detail::FileHandle file = detail::open_existing_read_write(path.c_str());
  if (!file.valid()) return std::unexpected("failed to open WAV for header check: " + detail::errno_text());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected("failed to stat WAV: " + detail::errno_text());
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // These two limits make the narrowing below exact: the subtractions cannot go under zero, and
  // the largest accepted length, 0xFFFFFFFF + 8, gives a RIFF size of just 0xFFFFFFFF.
  if (length < kTrackWavHeaderBytes) return std::unexpected(std::string("WAV is too small to contain a valid header"));
  if (length > kMaxRiffFileBytes) return std::unexpected(std::string("WAV is too large for a RIFF header"));

  unsigned char header[kTrackWavHeaderBytes];
  std::size_t got = 0;
  while (got < sizeof header) {
    // Reads at an explicit offset, so a short read simply continues at `got` and the file position
    // does not matter.
    ssize_t n = ::pread(file.get(), header + got, sizeof header - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("failed to read WAV header: " + detail::errno_text());
    // The file shrank since the stat.
    if (n == 0) return std::unexpected(std::string("failed to read WAV header: the file ended early"));
    got += static_cast<std::size_t>(n);
  }
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return std::unexpected(std::string("WAV header is missing RIFF/WAVE markers"));
  }
  // Another chunk where ours keeps "data": not a layout we wrote, so not ours to change.
  if (std::memcmp(header + kDataIdOffset, "data", 4) != 0) return support::ok();

  // The RIFF size leaves out the marker and the size field itself, 8 bytes together: a file of
  // 32044 bytes gets 32036. The data size counts all that follows the header.
  const auto riff = static_cast<std::uint32_t>(length - 8);
  const auto data = static_cast<std::uint32_t>(length - kTrackWavHeaderBytes);
  if (get_u32(header + kRiffSizeOffset) == riff && get_u32(header + kDataSizeOffset) == data) return support::ok();

  // The two writes are not atomic. If the second fails, the first stays in the file, but a later
  // call works out both values from the length again and can finish the job.
  TRY(write_size_field(file.get(), kRiffSizeOffset, riff, "failed to seek WAV RIFF size",
                       "failed to repair WAV RIFF size"));
  TRY(write_size_field(file.get(), kDataSizeOffset, data, "failed to seek WAV data size",
                       "failed to repair WAV data size"));
  file.close();
  return support::ok();
}

// Best effort: a failure to open or flush becomes a warning with the path, and the caller learns
// nothing of it.
void fsync_file(const std::filesystem::path& path) {
  detail::FileHandle file = detail::open_existing_read_write(path.c_str());
  if (!file.valid()) {
    support::log::warn(kMeetingLog, "[meeting_engine] fsync open failed",
                       {{"error", detail::errno_text()}, {"path", path.string()}});
    return;
  }
  if (::fsync(file.get()) != 0) {
    support::log::warn(kMeetingLog, "[meeting_engine] fsync failed",
                       {{"error", detail::errno_text()}, {"path", path.string()}});
  }
}

}  // namespace hesk::meeting
