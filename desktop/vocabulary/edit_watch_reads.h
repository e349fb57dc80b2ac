#pragma once
// The three reads the edit watcher makes on every tick: the foreground process and the focused
// field's value (fast: the focused element only; otherwise with the search below it). Each read
// carries a label for the log. A read that timed out, failed or was skipped is absent: it says
// nothing about the field or the process, which is not the same as an empty field or no process.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "desktop/vocabulary/blocking_ax.h"
#include "paster/focused_value_reader.h"

namespace hesk::vocabulary {

// The foreground process as a read found it: `answered` false when the read is absent; answered
// without a process when no window is in front.
struct ForegroundRead {
  bool answered = false;
  std::optional<std::uint32_t> pid;
};

class EditWatchReads {
 public:
  virtual ~EditWatchReads() = default;
  virtual ForegroundRead foreground_pid(std::string_view label) = 0;
  virtual std::optional<std::string> focused_value(bool fast, std::optional<std::uint32_t> pid,
                                                   std::string_view label) = 0;
};

// The program's reads: the field through the accessibility worker (80 ms fast, 450 ms with the
// search), the foreground process directly; each one job on the blocking pool, raced against
// 500 ms, with at most one in flight for the watcher that owns this object.
class BlockingEditWatchReads final : public EditWatchReads {
 public:
  BlockingEditWatchReads(shell::AppHandle app, std::shared_ptr<paster::FocusedValueReader> field,
                         std::function<std::optional<std::uint32_t>()> foreground);

  ForegroundRead foreground_pid(std::string_view label) override;
  std::optional<std::string> focused_value(bool fast, std::optional<std::uint32_t> pid,
                                           std::string_view label) override;

 private:
  shell::AppHandle app_;
  std::shared_ptr<paster::FocusedValueReader> field_;
  std::function<std::optional<std::uint32_t>()> foreground_;
  BlockingReadSlot slot_;
};

}  // namespace hesk::vocabulary
