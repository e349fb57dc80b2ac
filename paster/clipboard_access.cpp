/*
 * Wraps the platform clipboard in the steps a paste needs, turning its failures into error texts.
 * A caller opens the clipboard, reads, empties or sets it, and closes it again; restoring does the
 * whole sequence by itself. Opening waits on the injected clock between attempts.
 */
#include "paster/clipboard_access.h"

#include <fmt/format.h>

#include <chrono>

#include "paster/utf16.h"
#include "support/log/log.h"

namespace hesk::paster {

namespace {

using namespace std::chrono_literals;

// Another program usually holds the clipboard for a few milliseconds; these back-offs give it
// about 315 ms in all before a paste gives up.
constexpr std::chrono::milliseconds kOpenRetrySleeps[] = {15ms, 30ms, 45ms, 60ms, 75ms, 90ms};

}  // namespace

ClipboardAccess::ClipboardAccess(platform::Clipboard& clipboard, std::shared_ptr<support::Clock> clock)
    : clipboard_(clipboard), clock_(std::move(clock)) {}

support::Result<void> ClipboardAccess::open_clipboard_with_retry() {
  // A success returns at once, so opening on the third attempt has cost 15 + 30 = 45 ms.
  for (auto sleep : kOpenRetrySleeps) {
    if (clipboard_.open()) return {};
    clock_->sleep_for(sleep);
  }
  return std::unexpected(std::string("OpenClipboard failed after retries"));
}

void ClipboardAccess::close_clipboard() { clipboard_.close(); }

support::Result<void> ClipboardAccess::empty_clipboard() {
  auto emptied = clipboard_.empty();
  if (!emptied) return std::unexpected(fmt::format("EmptyClipboard failed: {}", emptied.error()));
  return {};
}

// Formats that cannot be read are listed apart instead of failing the snapshot, so the caller can
// report the loss. The clipboard stays open for the caller to close.
ClipboardSnapshot ClipboardAccess::snapshot_clipboard() {
  ClipboardSnapshot snapshot;
  for (std::uint32_t format : clipboard_.formats()) {
    if (auto bytes = read_clipboard_bytes(format)) {
      snapshot.entries.push_back({format, std::move(*bytes)});
    } else {
      snapshot.unsaved_formats.push_back(format);
    }
  }
  return snapshot;
}

void ClipboardAccess::restore_clipboard(ClipboardSnapshot snapshot) {
  if (snapshot.entries.empty()) return;
  // If the clipboard cannot be opened, its present content stays and the snapshot is dropped.
  if (!open_clipboard_with_retry()) return;
  // Emptying first keeps formats of the present content from staying beside the restored ones.
  // From here on, each way out has to close the clipboard.
  if (!clipboard_.empty()) {
    close_clipboard();
    return;
  }
  for (const ClipboardEntry& entry : snapshot.entries) {
    if (entry.data.empty()) continue;
    // One refused format does not stop the loop, so the remaining formats are still restored.
    if (auto set = set_clipboard_data(entry.format, entry.data); !set) {
      support::log::debug("hesk_paster", "[paster] skipping clipboard format restore",
                          {{"format", std::to_string(entry.format)}, {"error", set.error()}});
    }
  }
  close_clipboard();
}

support::Result<void> ClipboardAccess::set_clipboard_data(std::uint32_t format, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // The result holds a failure, so an empty one means success.
  auto failure = clipboard_.set(format, bytes);
  if (!failure) return {};
  switch (failure->kind) {
    case platform::ClipboardSetError::Kind::Allocate:
      return std::unexpected(fmt::format("GlobalAlloc failed: {}", failure->detail));
    case platform::ClipboardSetError::Kind::Lock: return std::unexpected(std::string("GlobalLock returned null"));
    // Leaves the switch for the shared return below, which also gives the function a result for a
    // kind not listed.
    case platform::ClipboardSetError::Kind::Set: break;
  }
  return std::unexpected(fmt::format("SetClipboardData failed: {}", failure->detail));
}

std::optional<std::vector<std::uint8_t>> ClipboardAccess::read_clipboard_bytes(std::uint32_t format) {
  return clipboard_.get(format);
}

// No value means the format could not be read, which differs from text that is present but empty.
std::optional<std::string> ClipboardAccess::read_clipboard_text() {
  auto bytes = read_clipboard_bytes(platform::kClipboardUnicodeText);
  if (!bytes) return std::nullopt;
  return utf16_bytes_to_string(*bytes);
}

}  // namespace hesk::paster
