#pragma once
// Polish of the text the user has highlighted in any application, in a chosen tone: from the
// tray's "tray_polish_" items and the Alt+digit shortcuts. The trigger reads the selection
// (accessibility first, else a Ctrl+C copy with the clipboard put back) on the caller's thread;
// a task sends it to the backend and pastes the result over the selection.
//
// The result may arrive long after the selection was read. It is pasted only while the window
// that had the selection still has the focus; otherwise it is kept as the latest result and the
// user is told to paste it with Ctrl+Alt+V.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/endpoint.h"
#include "desktop/shell/app_handle.h"
#include "paster/paster.h"
#include "paster/uia_worker.h"
#include "support/runtime/join_handle.h"

namespace hesk::shell {

// The process's text-insertion layers, registered at start-up: the one accessibility worker and a
// paster over the same input, clipboard and worker.
struct TextInsertionState {
  std::shared_ptr<paster::UiaWorker> uia_worker;
  std::shared_ptr<paster::Paster> paster;
};

// The foreground application needs a moment to put its selection on the clipboard.
inline constexpr std::chrono::milliseconds kCopyWait{120};
// The hotkey thread lets the shortcut's own keys come up before the copy sends Ctrl+C.
inline constexpr std::chrono::milliseconds kShortcutSettle{50};
inline constexpr std::uint16_t kVirtualKeyC = 0x43;

inline constexpr std::string_view kFocusMovedMessage =
    "The window changed while polishing. Press Ctrl+Alt+V to paste the polished text.";

// The tone of a shortcut digit 1 to 5; none for any other digit.
std::optional<std::string_view> shortcut_tone(int digit);

// Thread body of the Alt+digit callback.
void run_polish_shortcut(const AppHandle& app, int digit);

// Reads the selection and, when there is one, starts the polish task, which it returns (callers
// need not wait for it). Reports its own failures.
std::optional<support::JoinHandle<void>> trigger_tray_polish(const AppHandle& app, std::string tone);

// The polish task's body: request, result, paste. `foreground_pid` is the process that had the
// focus when the selection was read (none when unknown: the paste then goes ahead).
void run_tray_polish(const AppHandle& app, const backend_client::BackendEndpoint& endpoint, std::string tone,
                     std::string selected_text, std::optional<std::uint32_t> foreground_pid);

}  // namespace hesk::shell
