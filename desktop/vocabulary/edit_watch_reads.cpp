/*
 * Runs each platform read as a job through run_blocking_read and turns its result into an optional
 * answer. Both kinds of read share one slot, so a read still in flight counts against the other
 * kind too.
 */
#include "desktop/vocabulary/edit_watch_reads.h"

#include <utility>

#include "paster/uia_worker.h"

namespace hesk::vocabulary {

BlockingEditWatchReads::BlockingEditWatchReads(shell::AppHandle app, std::shared_ptr<paster::FocusedValueReader> field,
                                               std::function<std::optional<std::uint32_t>()> foreground)
    : app_(std::move(app)), field_(std::move(field)), foreground_(std::move(foreground)) {}

ForegroundRead BlockingEditWatchReads::foreground_pid(std::string_view label) {
  if (!foreground_) return ForegroundRead{};
  // The read's own answer, "no process" included, wrapped once more, so that an absent result
  // can only mean the read itself gave nothing.
  auto read = run_blocking_read<std::optional<std::uint32_t>>(
      app_, label,
      [foreground = foreground_]() -> std::optional<std::optional<std::uint32_t>> {
        auto pid = foreground();
        // Process id 0 means no process. The outer optional still holds a value, so the caller
        // gets answered = true with no pid.
        if (pid == 0u) pid.reset();
        return pid;
      },
      &slot_);
  if (!read) return ForegroundRead{};
  return ForegroundRead{true, *read};
}

std::optional<std::string> BlockingEditWatchReads::focused_value(bool fast, std::optional<std::uint32_t> pid,
                                                                 std::string_view label) {
  if (!field_) return std::nullopt;
  const auto limit = fast ? paster::kFastReadLimit : paster::kThoroughReadLimit;
  // The job holds its own shared pointer, which keeps the reader alive while the job exists, even
  // if the wait has ended.
  return run_blocking_read<std::string>(
      app_, label, [field = field_, fast, pid, limit] { return field->uia_read_focused(fast, pid, limit); }, &slot_);
}

}  // namespace hesk::vocabulary
