/*
 * Keeps the live transcript on disk as two files: a manifest that is replaced whole and a
 * transcript that only grows, one line per record. persisted_live_segment first turns a chunk into
 * a record, borrowing word timings from a nearby whisper segment, and append_live_records then
 * writes a window's records in one go. Nothing is remembered between calls, so an append looks at
 * the file's tail afresh.
 */
#include "desktop/meeting/engine/capture/live_transcript_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include "desktop/meeting/model/saturating.h"
#include "support/fs/atomic_write.h"

namespace hesk::meeting {
namespace {

// Subtracts the smaller from the larger, since an unsigned difference below zero would wrap to a
// huge value.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Has to run before another call can change errno.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Whether a non-empty file's last byte is something other than a line feed.
bool ends_mid_line(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return false;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size - 1));
  char last = '\n';
  if (!in.get(last)) return false;
  return last != '\n';
}

}  // namespace

support::Result<void> write_live_manifest(const std::filesystem::path& live_dir, const LiveManifest& manifest) {
  auto written = support::write_file_atomic(live_dir / kLiveManifestFile, encode_live_manifest(manifest));
  if (!written) return std::unexpected("write live manifest: " + written.error().message());
  return {};
}

PersistedLiveSegment persisted_live_segment(const MeetingLiveTranscriptChunk& chunk,
                                            std::span<const core::WjSegmentWords> entries,
                                            std::uint64_t window_start_ms) {
  PersistedLiveSegment record{chunk.chunk_index,  chunk.source,       chunk.speaker_id, chunk.speaker_name,
                              chunk.timestamp_ms, chunk.timestamp_ms, chunk.text,       {}};
  const core::WjSegmentWords* nearest = nullptr;
  std::uint64_t nearest_distance = 0;
  for (const core::WjSegmentWords& entry : entries) {
    // Segment times count from the window start, so they are shifted first: a start of 1200 in a
    // window at 60000 becomes 61200, which is 200 ms from a chunk at 61000 and within the limit.
    const std::uint64_t d = distance(saturating_add(window_start_ms, entry.start_ms), chunk.timestamp_ms);
    if (nearest == nullptr || d < nearest_distance) {
      nearest = &entry;
      nearest_distance = d;
    }
  }
  // Without entries the distance is still 0 and would pass the limit, hence the null test.
  if (nearest == nullptr || nearest_distance > kLiveWordsMaxDistanceMs) return record;
  for (const core::WjWord& word : nearest->words) {
    record.words.push_back(
        {saturating_add(word.start_ms, window_start_ms), saturating_add(word.end_ms, window_start_ms), word.prob});
  }
  // The segment may end before the chunk starts; the larger value keeps the record's end from
  // preceding its start.
  record.end_ms = std::max(chunk.timestamp_ms, saturating_add(window_start_ms, nearest->end_ms));
  return record;
}

support::Result<void> append_live_records(const std::filesystem::path& live_dir,
                                          std::span<const PersistedLiveSegment> records) {
  const std::filesystem::path path = live_dir / kLiveTranscriptFile;
  std::string lines;
  if (ends_mid_line(path)) lines += '\n';
  for (const PersistedLiveSegment& record : records) lines += encode_live_line(record);
  int fd;
  do {
    // The transcript is the user's alone.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected("open live jsonl: " + errno_text());
  // One write for the whole window, so a crash leaves at most one line cut short.
  const char* data = lines.data();
  std::size_t left = lines.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before the close, which may overwrite errno.
      std::string cause = errno_text();
      ::close(fd);
      return std::unexpected("write live record: " + cause);
    }
    // A short write is carried on from the first byte not yet written.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected("write live record: " + errno_text());
  return {};
}

}  // namespace hesk::meeting
