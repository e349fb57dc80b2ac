#pragma once
// The meeting engine in the running program: session starts and stops over the connected
// microphone and loopback layers, the live transcript over the whisper tool or the Nemotron cache
// dictation uses, the Silero download through the meeting model store, the workspace binding
// through the backend, and the start-up recovery with dictation's prewarm. Registered as the
// shell's MeetingProcessing and as itself, for the session commands.

#include <memory>

#include "desktop/app/startup.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/meeting_processing.h"
#include "desktop/meeting/engine/processing/meeting_job_run.h"
#include "desktop/shell/app_handle.h"
#include "desktop/stt/nemotron_transcription.h"
#include "desktop/stt/speech_readiness.h"
#include "support/base/result.h"
#include "support/events/managed_state.h"

namespace hesk::app {

struct MeetingWiringParts {
  std::shared_ptr<meeting::MeetingEngineState> state;
  // The platform layers; null (a build without connected parts): no capture can start.
  std::shared_ptr<StartupServices> services;
  std::shared_ptr<stt::NemotronModels> nemotron;
  std::shared_ptr<stt::SpeechPrewarm> prewarm;
  std::shared_ptr<backend_client::BackendState> backend;
  // App data and models; none: the system's folders.
  std::shared_ptr<const core::FolderProvider> folders;
};

// What the queue's worker runs: each job through the meeting job run with these services.
meeting::MeetingJobWorkerLaunch program_meeting_job_worker(meeting::MeetingJobServices services);

std::shared_ptr<meeting::EngineMeetingProcessing> program_meeting_processing(const shell::AppHandle& app,
                                                                             MeetingWiringParts parts);

// Registers it under both types; fails when either is registered already.
support::Result<void> register_meeting_processing(support::ManagedState& states,
                                                  std::shared_ptr<meeting::EngineMeetingProcessing> meetings);

}  // namespace hesk::app
