/*
 * Assembles the services the meeting engine runs on and registers the finished object. One clock,
 * one folder provider and one model source description are shared out among queued jobs, live
 * sessions, session commands and recovery, so they agree on time and file locations. The order
 * matters: the decoders are copied into the jobs before they are moved into the live services, and
 * the session gets its job worker before the commands and recovery copy from it. Missing optional
 * parts leave their launcher or callback unset instead of failing.
 */
#include "desktop/app/meeting_wiring.h"

#include <utility>

#include "core/paths/system_folder_provider.h"
#include "desktop/meeting/engine/capture/session_services.h"
#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/engine/models/vad_model_store.h"
#include "desktop/meeting/engine/processing/meeting_job_worker.h"
#include "desktop/meeting/engine/processing/nemotron_track_transcriber.h"
#include "desktop/meeting/engine/processing/silero_speech_detector.h"
#include "desktop/meeting/engine/processing/track_conditioning.h"
#include "desktop/shell/state/shell_environment.h"
#include "recorder/console.h"

namespace hesk::app {

meeting::MeetingJobWorkerLaunch program_meeting_job_worker(meeting::MeetingJobServices services) {
  // The lambda below holds a share of this const bundle, so the session's and recovery's copies of
  // the launch use the same services, which stay alive while a detached worker runs.
  auto worker =
      std::make_shared<const meeting::MeetingJobWorkerServices>(meeting::job_worker_services(std::move(services)));
  return meeting::MeetingJobWorkerLaunch{
      .body =
          [worker](std::shared_ptr<meeting::MeetingJobQueue> queue,
                   std::shared_ptr<support::Mutex<meeting::TranscriptionState>> status) {
            meeting::meeting_job_worker(queue, status, *worker);
          },
      .spawn = meeting::spawn_detached_thread,
  };
}

std::shared_ptr<meeting::EngineMeetingProcessing> program_meeting_processing(const shell::AppHandle& app,
                                                                             MeetingWiringParts parts) {
  // The system's provider lives for the whole process; the pointer does not own it.
  std::shared_ptr<const core::FolderProvider> folders =
      parts.folders ? parts.folders
                    : std::shared_ptr<const core::FolderProvider>(&core::system_folder_provider(),
                                                                  [](const core::FolderProvider*) {});
  const std::shared_ptr<support::Clock>& clock = app.shared_clock();
  meeting::MeetingAsrSources asr;
  asr.folders = folders;

  auto detector = std::make_shared<meeting::SileroSpeechDetector>();
  meeting::TrackRouterDeps decoders;
  decoders.whisper.clock = clock;
  decoders.nemotron_conditioning = meeting::plain_track_conditioning();
  // A bare pointer, copied along with the decoders into the job and live services. Ownership
  // passes to the processing object in the last statement, so the detector must stay alive there
  // while decoding goes on.
  decoders.nemotron_conditioning.detector = detector.get();
  // The search runs when the model is asked for, not here, so start-up does not need the file to
  // exist.
  decoders.nemotron_conditioning.silero_model = [asr] { return meeting::resolve_silero_vad_model(asr); };
  if (parts.nemotron) decoders.nemotron = meeting::nemotron_models_transcriber(parts.nemotron);

  meeting::MeetingJobServices jobs;
  jobs.clock = clock;
  jobs.asr = asr;
  jobs.router = decoders;
  jobs.live.whisper = decoders.whisper;
  jobs.live.sources = asr;
  jobs.llm =
      meeting::MeetingLlmServices{clock, std::make_shared<const support::Env>(shell::shell_environment(app)->env)};
  jobs.folders = folders;

  meeting::MeetingSessionServices session;
  session.folders = folders;
  session.clock = clock;
  if (parts.services) {
    const PlatformLayers& layers = parts.services->platform;
    // The two captures are independent: with a microphone layer but no loopback layer, session.mic
    // is set and session.system_audio keeps its default.
    if (layers.audio) {
      session.mic = meeting::mic_capture_launcher(meeting::MicCaptureDeps{
          layers.audio, support::Env::process(), recorder::standard_console(), clock, meeting::run_track_writer});
    }
    if (layers.loopback) {
      session.system_audio = meeting::system_audio_capture_launcher(
          meeting::SystemAudioCaptureDeps{layers.loopback, clock, meeting::run_track_writer});
    }
  }
  session.asr = asr;
  session.live = std::make_shared<const meeting::LiveWorkerServices>(
      meeting::LiveWorkerServices{app.shell().main_thread(), app.events(), std::move(decoders)});
  session.job_worker = program_meeting_job_worker(std::move(jobs));

  meeting::SessionCommandServices commands;
  commands.session = session;
  auto vad_store = meeting::meeting_vad_model_store(app, folders);
  commands.ensure_silero_vad_model = [vad_store] { return vad_store->ensure_silero_vad_model(); };
  commands.backend = std::move(parts.backend);
  commands.http = shell::shell_environment(app)->http;
  // Plain addresses into the running app, so the shell and its events must outlive the commands.
  commands.main_thread = &app.shell().main_thread();
  commands.events = &app.events();

  meeting::RecoveryServices recovery;
  recovery.folders = folders;
  recovery.asr = asr;
  if (parts.prewarm) recovery.prewarm_dictation_asr = [prewarm = parts.prewarm] { prewarm->prewarm_dictation_asr(); };
  recovery.job_worker = session.job_worker;

  return std::make_shared<meeting::EngineMeetingProcessing>(meeting::MeetingProcessingServices{
      std::move(parts.state), std::move(commands), std::move(recovery), std::move(detector)});
}

support::Result<void> register_meeting_processing(support::ManagedState& states,
                                                  std::shared_ptr<meeting::EngineMeetingProcessing> meetings) {
  // The first call copies the pointer and the second moves it; || runs the left side first, so the
  // pointer is still set when it is copied.
  if (!states.manage<shell::MeetingProcessing>(meetings) || !states.manage(std::move(meetings))) {
    return std::unexpected(std::string("state MeetingProcessing is registered twice"));
  }
  return {};
}

}  // namespace hesk::app
