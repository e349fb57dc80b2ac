#pragma once
// The long-dictation lock: Space pressed while the record key is held locks the take, so that
// releasing the key keeps recording and the next press of the key stops it. Four shared flags
// (each its own shared value, so the hook's callbacks and the start and finish can hold the ones
// they need); every step that both tests and changes a flag does it with one swap.

#include <atomic>
#include <memory>
#include <string_view>

#include "desktop/shell/app_handle.h"

namespace hesk::shell {

struct LongDictationState {
  // The take is locked: a release keeps recording.
  std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false);
  // Space came before the recording started; lock as soon as it starts.
  std::shared_ptr<std::atomic<bool>> lock_pending = std::make_shared<std::atomic<bool>>(false);
  // The next record-key release belongs to the press that stopped the long take, and does nothing.
  std::shared_ptr<std::atomic<bool>> swallow_release = std::make_shared<std::atomic<bool>>(false);
  // The stopped long take is still in the finish pipeline; presses meanwhile are ignored.
  std::shared_ptr<std::atomic<bool>> finishing = std::make_shared<std::atomic<bool>>(false);
};

// Each function below looks LongDictationState up in the app's states and does nothing when it is
// not registered.

// Clears lock_pending and locks; the first lock logs "[hotkey] long dictation locked" and emits
// "long-dictation-locked" {}. The recording start calls it when it finds a lock pending.
void emit_long_dictation_locked(const AppHandle& app);
// All four flags false; emits "long-dictation-unlocked" {} when any was set (no log line).
void reset_long_dictation(const AppHandle& app);
// Ends the finishing period (swallow_release and finishing false); logs at debug level with
// `reason` when either was set. The finish pipeline calls it at the end of every run.
void clear_long_dictation_finishing(const AppHandle& app, std::string_view reason);

}  // namespace hesk::shell
