/*
 * Connects the shell's pipeline interface to the free functions that do the dictation work, and
 * registers the object that does so. Dictation adds what those functions need from it: the shared
 * services and, for finishing a take and microphone cleanup, the task list. PipelineTasks collects
 * the running tasks so that a caller can wait for them. Registration puts the object into the
 * managed states, with or without the take's own states beside it.
 */
#include "desktop/dictation/dictation_pipeline.h"

#include <fmt/format.h>

#include "desktop/dictation/dictation_states.h"
#include "desktop/dictation/last_results.h"
#include "desktop/dictation/recording.h"
#include "desktop/dictation/retry_latest_failed.h"
#include "desktop/dictation/saved_audio_retry.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"
#include "desktop/shell/tray/tray_polish.h"
#include "support/log/log.h"

namespace hesk::dictation {

// Finished handles are dropped without a join on each add, so the list shrinks only when a new
// task arrives or join_all() takes it.
void PipelineTasks::add(support::JoinHandle<void> task) {
  std::lock_guard lock(mutex_);
  // Takes that have settled need no waiting for: a long session keeps only the running ones.
  std::erase_if(tasks_, [](const support::JoinHandle<void>& held) { return held.is_finished(); });
  tasks_.push_back(std::move(task));
}

// The handles are swapped out and joined with the lock released, so a running task can still call
// add() without a deadlock. The loop then looks again: if task A adds C while A is being joined,
// the second round joins C and the third finds the list empty and returns.
void PipelineTasks::join_all() {
  while (true) {
    std::vector<support::JoinHandle<void>> taken;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      taken.swap(tasks_);
    }
    for (auto& task : taken) (void)task.join();
  }
}

// `services` must not be null, since run_saved_audio_retry dereferences it;
// register_program_dictation sees to that for the program.
Dictation::Dictation(std::shared_ptr<const DictationServices> services) : services_(std::move(services)) {}

void Dictation::start_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app, bool cycle_gap) {
  dictation::start_recording(services_, std::move(shared), app, cycle_gap);
}

// The task list goes along as a shared pointer, so whoever keeps a copy can still use it after
// this object is gone.
void Dictation::finish_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app,
                                 std::shared_ptr<backend_client::BackendState> backend) {
  dictation::finish_recording(services_, tasks_, std::move(shared), app, std::move(backend));
}

void Dictation::run_mic_cleanup(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app,
                                std::string reason, std::shared_ptr<backend_client::BackendState> backend) {
  dictation::run_mic_cleanup(services_, tasks_, std::move(shared), app, std::move(reason), std::move(backend));
}

void Dictation::run_saved_audio_retry(const shell::AppHandle& app, std::string audio_id, std::vector<std::uint8_t> wav,
                                      std::shared_ptr<shell::SharedApp> shared,
                                      std::shared_ptr<backend_client::BackendState> backend,
                                      std::optional<bool> message_polish, std::string) {
  // The retry start logged the source; the run itself is the same whatever chose the recording.
  dictation::run_saved_audio_retry(*services_, app, std::move(audio_id), std::move(wav), std::move(shared),
                                   std::move(backend), message_polish);
}

// In this and the next two methods the dictation:: prefix reaches the free function; the bare name
// would find the member again.
void Dictation::cache_failed_voice_action(const shell::AppHandle& app, shell::FailedVoiceRun run) {
  dictation::cache_failed_voice_action(app, std::move(run));
}

void Dictation::store_last_polish_action(const shell::AppHandle& app, shell::PolishedSelection action) {
  dictation::store_last_polish_action(app, std::move(action));
}

void Dictation::retry_latest_failed(const shell::AppHandle& app) { dictation::retry_latest_failed(app); }

// Missing parts are filled in on the caller's own object, and before it is handed over, because
// the pipeline holds it as const.
support::Result<void> register_program_dictation(support::ManagedState& states,
                                                 std::shared_ptr<DictationServices> services) {
  if (!services) services = std::make_shared<DictationServices>();
  if (!services->processes) services->processes = std::make_shared<support::process::SystemProcesses>();
  if (!register_pipeline(states, std::move(services))) {
    return std::unexpected(std::string("state DictationPipeline is registered twice"));
  }
  return {};
}

bool register_pipeline(support::ManagedState& states, std::shared_ptr<const DictationServices> services) {
  std::shared_ptr<shell::DictationPipeline> pipeline = std::make_shared<Dictation>(std::move(services));
  return states.manage(std::move(pipeline));
}

// Each registration stands to the left of `&& fresh`, so it runs even after an earlier one failed.
// With EditTargetState already present, the other two are still registered and the result is
// false.
bool register_dictation(support::ManagedState& states, std::shared_ptr<const DictationServices> services) {
  bool fresh = states.manage(std::make_shared<EditTargetState>());
  fresh = states.manage(std::make_shared<ScreenContextState>()) && fresh;
  return register_pipeline(states, std::move(services)) && fresh;
}

}  // namespace hesk::dictation
