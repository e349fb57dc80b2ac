#pragma once
// What later actions need from takes that have ended: the last delivered action (for repair and
// refine), the last failed run whose recording was kept (for retry), and the two UI events of
// the pipeline, "voice-error" and "voice-status". The latest output text itself is the shell's
// LatestResult.

#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/backend_client/voice_stream.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::dictation {

// How long a pipeline error stays on the status bar.
inline constexpr std::uint64_t kPipelineErrorHideMs = 4000;

// "voice-error" {"audio_id" (only with a saved recording), "auto_hide_ms", "message" (the friendly
// sentence), "raw_error"} and the ERROR line "[pipeline] error: {}". A take kept for retry is
// saved before this is sent, so that the page can retry that very recording by its id.
void emit_pipeline_error(const shell::AppHandle& app, std::string_view error,
                         const std::optional<std::string>& audio_id = std::nullopt);

// What the dictation state keeps of a delivered run (confidence and times 0 when absent).
shell::ProcessSummary process_summary_of(const backend_client::VoiceDone& done);

// Makes the delivered run the last action and forgets a cached failed run.
void store_last_action(const shell::AppHandle& app, const backend_client::VoiceDone& done);
void store_last_polish_action(const shell::AppHandle& app, shell::PolishedSelection action);

// Whether "{id}.wav" exists in the saved-audio folder as a regular file; false for an id that is
// no UUID, without looking.
bool saved_audio_exists(const core::FolderProvider& folders, std::string_view audio_id);

// Keeps the failed run for retry when its saved recording exists; a warning otherwise, and the
// earlier cached run stays.
void cache_failed_voice_action(const shell::AppHandle& app, shell::FailedVoiceRun run);

}  // namespace hesk::dictation
