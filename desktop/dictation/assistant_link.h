#pragma once
// The pipeline's side of the link the assistant and the developer problem mode use: the take
// marks are the process-wide dictation flags, the start and stop go through the registered
// pipeline, and the latest output is the shell's LatestResult.

#include "desktop/assistant/dictation_link.h"
#include "support/events/managed_state.h"

namespace hesk::dictation {

class PipelineAssistantLink final : public assistant::DictationLink {
 public:
  void arm_next_take(assistant::ArmedTake take) override;
  void begin_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app) override;
  void finish_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app,
                        std::shared_ptr<backend_client::BackendState> backend) override;
  void emit_voice_status(const shell::AppHandle& app, std::string_view phase,
                         const std::optional<std::string>& transcript,
                         const std::optional<std::string>& run_id) override;
  void emit_pipeline_error(const shell::AppHandle& app, std::string_view error) override;
  void store_latest_result(const shell::AppHandle& app, std::string text) override;
};

// Registers the link as the managed state assistant::DictationLink; false when one is there.
bool register_assistant_link(support::ManagedState& states);

}  // namespace hesk::dictation
