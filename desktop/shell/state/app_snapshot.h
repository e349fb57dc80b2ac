#pragma once
// The front end's view of the dictation state: built under the SharedApp lock, sent after the
// lock is let go, as the answer of the state commands and as the payload of "app-state". Also
// the transitions that end a take and hand back the new snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/folder_provider.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"
#include "support/json/value.h"

namespace hesk::shell {

struct Mode {
  std::string key;
  std::string label;
  std::string model;
  std::string icon;
};

struct HistoryItem {
  std::uint64_t timestamp_ms = 0;
  std::string polished;
  std::uint32_t word_count = 0;
  float recording_seconds = 0;
  std::string model;
  std::uint64_t transcribe_ms = 0;
  std::uint64_t polish_ms = 0;
  std::uint32_t edit_count = 0;
};

// The one mode the front end is offered; the current mode stays "mini" whatever it holds.
const std::vector<Mode>& mode_catalogue();

// The operating system this build runs on, as the front end names it ("linux", "windows",
// "macos"): it picks its key names and texts by it and shows it to the user.
#if defined(__APPLE__)
inline constexpr std::string_view kRunningPlatform = "macos";
#elif defined(_WIN32)
inline constexpr std::string_view kRunningPlatform = "windows";
#else
inline constexpr std::string_view kRunningPlatform = "linux";
#endif

// The permission values keep the form the front end was built for. The Linux layers have no
// permission prompts and can always paste; the microphone, accessibility and input-monitoring
// flags are what the desktop's probes last found (permission_states.h) where the program keeps
// them, and stay true where nothing probes (a program part run on its own).
struct AppSnapshot {
  std::string state;
  std::optional<std::string> recording_id;  // left out of the JSON while none
  std::string platform{kRunningPlatform};
  std::string current_mode = "mini";
  std::string current_mode_label = "Fast (gpt-5.4-mini)";
  std::string current_model = "gpt-5.4-mini";
  bool message_polish_mode = false;
  bool auto_paste_supported = true;
  bool accessibility_granted = true;
  bool microphone_granted = true;
  bool input_monitoring_granted = true;
  bool screen_recording_granted = true;
  std::vector<Mode> modes;
  std::optional<ProcessSummary> last_result;
  std::optional<std::string> last_error;
  std::vector<HistoryItem> history;
  std::uint64_t total_words = 0;
  std::uint32_t daily_streak = 0;
  std::uint32_t avg_wpm = 0;
};

// The JSON object, keys in the order the front end reads them; a confidence that is not finite
// is written as null.
support::json::Value snapshot_json(const AppSnapshot& snapshot);

// Reads desktop_prefs.json for the polish mode on every call (defaults when missing or invalid);
// changes nothing.
AppSnapshot build_app_snapshot(const SharedAppRecord& record, const core::FolderProvider& folders);

// Idle, error and start time cleared.
AppSnapshot reset_to_idle_snapshot(SharedAppRecord& record, const core::FolderProvider& folders);
// Idle with `summary` as the last result; error and start time cleared.
AppSnapshot finish_with_result_snapshot(SharedAppRecord& record, ProcessSummary summary,
                                        const core::FolderProvider& folders);
// Idle with `error` as the last error; start time cleared.
AppSnapshot fail_to_idle_snapshot(SharedAppRecord& record, std::string error, const core::FolderProvider& folders);
// Only while processing: idle, start time and error cleared. None (and nothing changed) otherwise.
std::optional<AppSnapshot> abandon_processing_snapshot(SharedAppRecord& record, const core::FolderProvider& folders);

// A copy whose recording id is the current session id while recording, the previous one while
// processing (the current one when there is none), and none otherwise or when the session state
// is missing or poisoned; its permission flags are the kept probe answers when the program
// keeps them.
AppSnapshot app_state_payload(const AppHandle& app, const AppSnapshot& snapshot);
// What the state commands answer: the snapshot built under a plain lock of `shared`, then given its
// recording id after the lock is let go. Error "lock failed" when the lock is poisoned.
support::Result<AppSnapshot> app_state_for_command(const AppHandle& app, SharedApp& shared);

// Emits "app-state" with app_state_payload of `snapshot` to every window; an emit error is ignored.
void emit_app_state(const AppHandle& app, const AppSnapshot& snapshot);

}  // namespace hesk::shell
