#pragma once
// The shell's way into the dictation pipeline, which sits above it: the pipeline registers its
// implementation as the managed state DictationPipeline, and the tray, the hotkey threads and the
// commands start and finish takes through it. Also the start with the cycle-gap guard, and the
// time of the last finish that the guard measures from.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::shell {

// A failed voice run as the polish stream reports it, for the retry of its saved recording.
struct FailedVoiceRun {
  std::optional<std::string> audio_id;
  std::string error;
  std::optional<std::string> error_code;
  std::optional<std::string> target_app;
  std::optional<std::string> client_run_id;
  bool message_polish = false;
  friend bool operator==(const FailedVoiceRun&, const FailedVoiceRun&) = default;
};

// A text rewritten by a tray or shortcut polish, for the repair and refine of the last action.
struct PolishedSelection {
  std::string selected_text;
  std::string polished_text;
  std::string tone;
  friend bool operator==(const PolishedSelection&, const PolishedSelection&) = default;
};

class DictationPipeline {
 public:
  virtual ~DictationPipeline() = default;

  // Starts a take. With `cycle_gap` set, a start too soon after the last finish is skipped
  // (cycle_gap_blocks_start). Reports its own failures; returns nothing.
  virtual void start_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app, bool cycle_gap) = 0;
  // Stops the take and runs the finish pipeline; reports its own failures.
  virtual void finish_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                                std::shared_ptr<backend_client::BackendState> backend) = 0;
  // After a record-key or assistant release: lets go of a stale microphone stream or finishes a
  // take left running.
  virtual void run_mic_cleanup(std::shared_ptr<SharedApp> shared, const AppHandle& app, std::string reason,
                               std::shared_ptr<backend_client::BackendState> backend) = 0;
  // Runs a take again from the WAV bytes of saved recording `audio_id`, on the task it is called
  // on; the phase is already processing, and the run returns it to idle when it ends, whatever the
  // outcome. A failed run points at that recording again rather than keeping another copy.
  // `source` names who asked, for the log.
  virtual void run_saved_audio_retry(const AppHandle& app, std::string audio_id, std::vector<std::uint8_t> wav,
                                     std::shared_ptr<SharedApp> shared,
                                     std::shared_ptr<backend_client::BackendState> backend,
                                     std::optional<bool> message_polish, std::string source) = 0;
  // Keeps the failed run for retry when its saved recording exists; logs when it does not.
  virtual void cache_failed_voice_action(const AppHandle& app, FailedVoiceRun run) = 0;
  // Makes the polished selection the last action, timed now.
  virtual void store_last_polish_action(const AppHandle& app, PolishedSelection action) = 0;
  // Runs the latest failed dictation again, or else a saved recording, as the retry command does
  // when it names none; on the task it is called on. Reports its own failures.
  virtual void retry_latest_failed(const AppHandle& app) = 0;
};

// Starts within this long of the last finish are a bounce of the key, not a new take.
inline constexpr std::uint64_t kCycleGapMs = 300;

// Unix milliseconds of the last finish or cancel of a take; 0 before the first.
std::atomic<std::uint64_t>& last_finish_ms();

// True when a start at `now_ms` comes less than kCycleGapMs after last_finish_ms(); it then leaves
// the breadcrumb "record:start:skip_cycle_gap" and logs the skip. A clock set back before the last
// finish does not block: the gap cannot be measured, and blocking would hold starts back for as
// long as the clock was moved.
bool cycle_gap_blocks_start(std::uint64_t now_ms);

// A start with the cycle-gap guard on, through the registered pipeline (a warning when none is).
void begin_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app);
// Finishes the take through the registered pipeline (a warning when none is).
void finish_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                      std::shared_ptr<backend_client::BackendState> backend);

// Through the registered pipeline (a warning when none is).
void cache_failed_voice_action(const AppHandle& app, FailedVoiceRun run);
void store_last_polish_action(const AppHandle& app, PolishedSelection action);
void retry_latest_failed(const AppHandle& app);

}  // namespace hesk::shell
