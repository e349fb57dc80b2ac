#include "desktop/vocabulary/edit_watch_reads.h"

#include <utility>

#include "paster/uia_worker.h"

namespace hesk::vocabulary {

BlockingEditWatchReads::BlockingEditWatchReads(shell::AppHandle app, std::shared_ptr<paster::FocusedValueReader> field,
                                               std::function<std::optional<std::uint32_t>()> foreground)
    : app_(std::move(app)), field_(std::move(field)), foreground_(std::move(foreground)) {}

std::optional<std::uint32_t> BlockingEditWatchReads::foreground_pid(std::string_view label) {
  if (!foreground_) return std::nullopt;
  return run_blocking_ax(app_, label, foreground_, &slot_);
}

std::optional<std::string> BlockingEditWatchReads::focused_value(bool fast, std::optional<std::uint32_t> pid,
                                                                 std::string_view label) {
  if (!field_) return std::nullopt;
  const auto limit = fast ? paster::kFastReadLimit : paster::kThoroughReadLimit;
  return run_blocking_read<std::string>(
      app_, label, [field = field_, fast, pid, limit] { return field->uia_read_focused(fast, pid, limit); }, &slot_);
}

}  // namespace hesk::vocabulary
