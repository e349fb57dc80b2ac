#pragma once
// The clipboard steps a paste is made of, public so the shell can copy a selection with Ctrl+C
// and put the clipboard back afterwards: open with retries, snapshot, restore, read and set.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clipboard/clipboard.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::paster {

struct ClipboardEntry {
  std::uint32_t format = 0;
  std::vector<std::uint8_t> data;  // possibly empty
  bool operator==(const ClipboardEntry&) const = default;
};

// What the clipboard held, format by format in enumeration order.
struct ClipboardSnapshot {
  std::vector<ClipboardEntry> entries;
  // Formats that were present but could not be read: a restore cannot bring them back.
  std::vector<std::uint32_t> unsaved_formats;
};

class ClipboardAccess {
 public:
  ClipboardAccess(platform::Clipboard& clipboard, std::shared_ptr<support::Clock> clock);

  // Six attempts with sleeps of 15, 30, 45, 60, 75 and 90 ms after the failures (the last sleep
  // included), then "OpenClipboard failed after retries".
  support::Result<void> open_clipboard_with_retry();
  void close_clipboard();
  // "EmptyClipboard failed: {}" with the system's text. The clipboard must be open.
  support::Result<void> empty_clipboard();
  // The clipboard must be open.
  ClipboardSnapshot snapshot_clipboard();
  // Opens and closes the clipboard itself and never fails: an empty snapshot leaves the
  // clipboard as it is; a format the system refuses is skipped with a debug line.
  void restore_clipboard(ClipboardSnapshot snapshot);
  // Empty bytes succeed without touching the clipboard. The clipboard must be open.
  support::Result<void> set_clipboard_data(std::uint32_t format, std::span<const std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> read_clipboard_bytes(std::uint32_t format);
  // The text format's content; the clipboard must be open.
  std::optional<std::string> read_clipboard_text();

  support::Clock& clock() const { return *clock_; }

 private:
  platform::Clipboard& clipboard_;
  std::shared_ptr<support::Clock> clock_;
};

}  // namespace hesk::paster
