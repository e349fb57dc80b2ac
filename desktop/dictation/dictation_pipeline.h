#pragma once
// The dictation pipeline as the shell reaches it: the implementation of the shell's
// DictationPipeline over one set of services, registered as that managed state.

#include <memory>

#include "desktop/dictation/dictation_services.h"
#include "desktop/shell/dictation_seam.h"
#include "support/events/managed_state.h"

namespace hesk::dictation {

class Dictation final : public shell::DictationPipeline {
 public:
  explicit Dictation(std::shared_ptr<const DictationServices> services);

  void start_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app, bool cycle_gap) override;
  void finish_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app,
                        std::shared_ptr<backend_client::BackendState> backend) override;
  void run_mic_cleanup(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app, std::string reason,
                       std::shared_ptr<backend_client::BackendState> backend) override;
  void run_saved_audio_retry(const shell::AppHandle& app, std::string audio_id, std::vector<std::uint8_t> wav,
                             std::shared_ptr<shell::SharedApp> shared,
                             std::shared_ptr<backend_client::BackendState> backend, std::optional<bool> message_polish,
                             std::string source) override;
  void cache_failed_voice_action(const shell::AppHandle& app, shell::FailedVoiceRun run) override;
  void store_last_polish_action(const shell::AppHandle& app, shell::PolishedSelection action) override;
  void retry_latest_failed(const shell::AppHandle& app) override;

  const std::shared_ptr<const DictationServices>& services() const { return services_; }
  // The finish tasks spawned so far; join_all() waits until every take has settled.
  PipelineTasks& tasks() { return *tasks_; }

 private:
  // The services with the process's text insertion filled in where none was given.
  std::shared_ptr<const DictationServices> services_for(const shell::AppHandle& app) const;

  std::shared_ptr<const DictationServices> services_;
  std::shared_ptr<PipelineTasks> tasks_ = std::make_shared<PipelineTasks>();
};

// Registers the pipeline as DictationPipeline alone. False when one is registered already.
bool register_pipeline(support::ManagedState& states, std::shared_ptr<const DictationServices> services);

// Registers the pipeline as DictationPipeline, with the take's own states (the paste target and
// the field text) beside it, for a registry that start-up did not fill. False when any is
// registered already.
bool register_dictation(support::ManagedState& states, std::shared_ptr<const DictationServices> services);

// The program's registration over `services` (the process table is filled in when missing): the
// pipeline only, since start-up registers the take's states in their own place. The field reads
// and the paster come from the registered text-insertion state when a take needs them and
// `services` has none.
support::Result<void> register_program_dictation(support::ManagedState& states,
                                                 std::shared_ptr<DictationServices> services);

}  // namespace hesk::dictation
