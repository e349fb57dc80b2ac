#pragma once
// What the program does once per start, on the thread "meeting-recovery": repair the audio of
// meetings cut short, clean the meetings folder, prepare the speech models, and put every
// interrupted meeting back on the job queue. The folder of a meeting being recorded right now is
// never touched by any of it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "support/time/clock.h"

namespace hesk::meeting {

struct RecoveryServices {
  std::shared_ptr<const core::FolderProvider> folders;
  // The models folder and the program's resource folders (Silero install, active model knob).
  MeetingAsrSources asr;
  // Prepares the dictation speech path; what happens inside is not the recovery's concern.
  std::function<void()> prewarm_dictation_asr;
  MeetingJobWorkerLaunch job_worker;
  // The time of the state a meeting without audio is settled with.
  std::shared_ptr<support::Clock> clock = support::real_clock();
};

// The whole recovery, in order: audio repair, storage sweep, Silero install, active model knob,
// dictation prewarm, requeue. Never fails: every problem is logged and the next folder tried.
void recover_meetings_at_startup(MeetingEngineState& state, const RecoveryServices& services);

// Removes meeting folders with no audio, no completed transcript and nothing the user wrote
// (their ids kept for the UI), and prunes the work files of completed meetings. The digests
// folder and the folder being recorded are left alone.
void sweep_meeting_storage(MeetingEngineState& state, const std::filesystem::path& meetings_folder);

// Removes the folder's "live" sub-folder, its "*.asr.wav" files and "*.asr-chunks" folders.
void prune_meeting_work_files(const std::filesystem::path& folder);

}  // namespace hesk::meeting
