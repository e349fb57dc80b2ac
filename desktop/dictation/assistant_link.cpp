/*
 * Carries the assistant's requests over to the dictation pipeline and the shell. The object holds
 * no state of its own: marks for the next take go into the shared dictation flags, starts, stops
 * and voice status are passed to the shell's functions, and the latest output goes into the
 * managed LatestResult slot.
 */
#include "desktop/dictation/assistant_link.h"

#include "desktop/dictation/log_targets.h"

#include "desktop/dictation/dictation_states.h"
#include "desktop/dictation/last_results.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/state/dictation_states.h"
#include "support/log/log.h"

namespace hesk::dictation {
// A follow-up sets two flags and clears kelo_new_chat, so a mark left from before does not stay
// set beside it. A developer problem sets its own flag and leaves the other three as they are.
void PipelineAssistantLink::arm_next_take(assistant::ArmedTake take) {
  auto& flags = dictation_flags();
  switch (take) {
    case assistant::ArmedTake::assistant_followup:
      flags.kelo_armed.store(true);
      flags.kelo_followup_armed.store(true);
      flags.kelo_new_chat.store(false);
      return;
    case assistant::ArmedTake::developer_problem: flags.developer_problem_armed.store(true); return;
  }
}

void PipelineAssistantLink::begin_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app) {
  shell::begin_recording(std::move(shared), app);
}

void PipelineAssistantLink::finish_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app,
                                             std::shared_ptr<backend_client::BackendState> backend) {
  shell::finish_recording(std::move(shared), app, std::move(backend));
}

void PipelineAssistantLink::emit_voice_status(const shell::AppHandle& app, std::string_view phase,
                                              const std::optional<std::string>& transcript,
                                              const std::optional<std::string>& run_id) {
  shell::emit_voice_status(app, phase, transcript, run_id);
}

// The dictation:: prefix is needed: without it the name would find this member, which would call
// itself without end.
void PipelineAssistantLink::emit_pipeline_error(const shell::AppHandle& app, std::string_view error) {
  dictation::emit_pipeline_error(app, error);
}

void PipelineAssistantLink::store_latest_result(const shell::AppHandle& app, std::string text) {
  auto latest = app.try_state<shell::LatestResult>();
  if (!latest) {
    support::log::warn(kDictationLog, "[pipeline] no latest-result slot registered; the output is not kept for paste");
    return;
  }
  // On a poisoned lock the slot keeps what it held and the new text is dropped with a warning.
  auto guard = latest->text.lock();
  if (guard.poisoned()) {
    support::log::warn(kDictationLog, "[pipeline] latest result lock poisoned; the output is not kept for paste");
    return;
  }
  *guard = std::move(text);
}

// The pointer is declared with the interface type so that the link is registered as
// assistant::DictationLink and not under its concrete class.
bool register_assistant_link(support::ManagedState& states) {
  std::shared_ptr<assistant::DictationLink> link = std::make_shared<PipelineAssistantLink>();
  return states.manage(std::move(link));
}

}  // namespace hesk::dictation
