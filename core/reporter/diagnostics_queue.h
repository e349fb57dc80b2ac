#pragma once
// The queue file "queue.ndjson": one compact JSON event per line. Appends, batch reads and the
// rewrite that removes an uploaded batch all hold one lock, so no line appended while the
// flusher rewrites the file is lost and no reader sees half a line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::core {

// The file is capped so that a machine that stays offline (or has no endpoint) cannot fill its
// disk. Over the cap, the oldest whole lines go until the file is back under `trim_to_bytes`;
// the gap between the two keeps trims rare instead of one per append.
struct QueueLimits {
  std::uintmax_t max_bytes = 2 * 1024 * 1024;     // some thousands of events
  std::uintmax_t trim_to_bytes = 3 * 512 * 1024;  // three quarters of the cap
};

// The lines that formed one batch and the events among them that parse.
struct QueueBatch {
  // The first non-blank, valid UTF-8 lines, in file order (at most the batch size).
  std::vector<std::string> lines;
  // The lines that parse as JSON, in the same order; lines that do not are left out.
  std::vector<support::json::Value> events;
};

// What stays of `lines` (as read, unreadable ones already left out) once `batch` is removed
// from the front, and how many batch lines went. Normally the file starts with the whole batch;
// when a trim dropped the oldest lines meanwhile, only the batch lines still at the front go.
// Blank lines before the last removed line go with it; every later line stays.
struct BatchRemoval {
  std::vector<std::string> kept;
  std::size_t removed = 0;
};
BatchRemoval lines_after_batch(std::vector<std::string> lines, std::span<const std::string> batch);

class DiagnosticsQueue {
 public:
  explicit DiagnosticsQueue(std::filesystem::path file, QueueLimits limits = {});
  DiagnosticsQueue(const DiagnosticsQueue&) = delete;
  DiagnosticsQueue& operator=(const DiagnosticsQueue&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Creates the folder when missing and appends `line` with one line feed, trimming the oldest
  // lines first when the cap would be passed. A line longer than the trim target is refused.
  support::Result<void> append(std::string_view line);

  // The first `max_lines` batch lines; none when the file does not exist.
  support::Result<std::optional<QueueBatch>> read_batch(std::size_t max_lines) const;

  // Removes `batch` (the lines of an earlier read_batch) as lines_after_batch says and rewrites
  // the file through a temporary sibling, so a failed write never leaves it cut short.
  // Returns how many batch lines went.
  support::Result<std::size_t> remove_batch(std::span<const std::string> batch);

 private:
  support::Result<void> trim_and_append_locked(std::string_view line);

  std::filesystem::path file_;
  QueueLimits limits_;
  mutable std::mutex mutex_;
};

}  // namespace hesk::core
