#include "desktop/dictation/saved_audio_retry.h"

#include "desktop/dictation/log_targets.h"

#include <fmt/format.h>

#include "desktop/dictation/finish_pipeline.h"
#include "desktop/dictation/last_results.h"
#include "desktop/dictation/polish_handoff.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/hot_path_cache.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

void report(const shell::AppHandle& app, const shell::AppSnapshot& snapshot) {
  shell::refresh_tray(app, snapshot.state);
  shell::emit_app_state(app, snapshot);
}

}  // namespace

void run_saved_audio_retry(const DictationServices& services, const shell::AppHandle& app, std::string audio_id,
                           std::vector<std::uint8_t> wav, std::shared_ptr<shell::SharedApp> shared,
                           std::shared_ptr<backend_client::BackendState> backend, std::optional<bool> message_polish) {
  const auto env = shell::shell_environment(app);
  const std::string language = shell::hot_path_language(app).value_or(std::string(kDefaultDictationLanguage));
  std::string wav_bytes(wav.begin(), wav.end());
  wav.clear();
  support::Result<DictationSttResult> stt =
      services.speech
          ? services.speech->transcribe_dictation(wav_bytes, language, false)
          : support::Result<DictationSttResult>(std::unexpected(std::string("speech-to-text is not available")));
  // The state is taken through the recovering lock, as the finish pipeline does: a poisoned lock
  // that ended the retry here would leave the phase processing until the watchdog noticed.
  if (!stt) {
    support::log::warn(kRetryLog, fmt::format("[retry] speech transcription failed: {}", stt.error()));
    emit_pipeline_error(app, stt.error(), audio_id);
    shell::AppSnapshot snapshot;
    {
      auto guard = shell::lock_shared_app(*shared, "saved_audio_retry");
      snapshot = shell::fail_to_idle_snapshot(*guard, stt.error(), *env->folders);
    }
    report(app, snapshot);
    return;
  }

  HandoffInputs inputs;
  inputs.wav = std::move(wav_bytes);
  inputs.stt = std::move(*stt);
  inputs.repair_mode = std::string(kRetryRepairMode);
  inputs.backend = backend;
  inputs.message_polish = message_polish;
  inputs.saved_audio_id = audio_id;
  HandoffOutcome outcome = run_voice_polish_sse(services, app, std::move(inputs));
  const backend_client::VoiceResult& result = outcome.result;

  if (result && services.edits) {
    const support::SteadyTime pasted_at = app.clock().now();
    auto located = services.edits->locate_previous_output(std::nullopt, std::nullopt, result->polished);
    services.edits->start_edit_watch(backend, app, std::nullopt, result->recording_id, result->polished, pasted_at,
                                     std::move(located));
  }
  shell::AppSnapshot snapshot;
  {
    auto guard = shell::lock_shared_app(*shared, "saved_audio_retry");
    snapshot = result ? shell::finish_with_result_snapshot(*guard, process_summary_of(*result), *env->folders)
                      : shell::fail_to_idle_snapshot(
                            *guard, std::string(shell::strip_error_emitted_marker(result.error())), *env->folders);
  }
  // The saved recording stays for another retry; the error names it.
  if (!result && !shell::has_error_emitted_marker(result.error())) emit_pipeline_error(app, result.error(), audio_id);
  report(app, snapshot);
}

}  // namespace hesk::dictation
