#pragma once
// The pipeline's side of the link the assistant and the developer problem mode use: the take
// marks are the process-wide dictation flags, the start and stop go through the registered
// pipeline, and the latest output is the shell's LatestResult. Also the assistant's active
// thread as the finish pipeline reads it for a staged instruction.

#include <memory>

#include "desktop/assistant/dictation_link.h"
#include "desktop/assistant/kelo_state.h"
#include "desktop/dictation/seams.h"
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

// The thread the assistant's state holds now (the server's or the one the front end shows).
class KeloActiveThread final : public AssistantThread {
 public:
  explicit KeloActiveThread(std::shared_ptr<assistant::KeloState> state) : state_(std::move(state)) {}
  std::optional<std::string> active_thread_id() override { return assistant::kelo_active_thread(*state_); }

 private:
  std::shared_ptr<assistant::KeloState> state_;
};

// Registers the link as the managed state assistant::DictationLink; false when one is there.
bool register_assistant_link(support::ManagedState& states);

}  // namespace hesk::dictation
