// For the recovery test: a program start as the desktop program makes it, with the start-up
// recovery queueing the interrupted meetings of an app-data folder and the job worker running
// them over the whisper tool the environment names. Once a meeting's transcription is done it
// puts a pipe where the next state file is written, so the job stands still right after it has
// written the transcript artifact, at its next state write, until the test kills it.
//
//   meeting-job-crash-worker <app-data folder>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <span>

#include "core/paths/fixed_folder_provider.h"
#include "desktop/meeting/engine/processing/meeting_job_worker.h"
#include "desktop/meeting/engine/processing/startup_recovery.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/fs/atomic_write.h"

namespace {

using namespace hesk;

int run_worker(const std::filesystem::path& app_data) {
  auto folders = std::make_shared<core::FixedFolderProvider>();
  folders->local_app_data_folder = app_data;
  folders->profile_folder = app_data;
  (void)meeting::install_meeting_settings(meeting::MeetingSettingsSources{folders, support::Env::process(), nullptr});

  meeting::MeetingAsrSources asr;
  asr.folders = folders;
  asr.policy = std::make_shared<const stt::SttSetupPolicy>(stt::build_stt_setup_policy(16ull << 30));

  meeting::MeetingJobServices jobs;
  jobs.clock = support::real_clock();
  jobs.asr = asr;
  jobs.router.whisper.clock = jobs.clock;
  jobs.router.whisper.conditioning.condition = [](std::span<float>) {};
  jobs.live.whisper = jobs.router.whisper;
  jobs.llm = meeting::MeetingLlmServices{jobs.clock, std::make_shared<const support::Env>(support::Env::process())};
  jobs.folders = folders;
  jobs.transcribe = [router = jobs.router](const meeting::MeetingTranscriptionRequest& plan,
                                           const meeting::MeetingAsrEngine& engine,
                                           const meeting::MeetingJobContext& context,
                                           std::function<void(meeting::TranscriptionProgress)> progress) {
    auto outcome = meeting::transcribe_dual_track(plan, engine, context, std::move(progress), router);
    if (outcome && context.meeting_dir) {
      const auto pipe = support::tmp_path_for(*context.meeting_dir / meeting::kMeetingStateFileName);
      if (::mkfifo(pipe.c_str(), 0600) != 0) std::perror("mkfifo");
    }
    return outcome;
  };
  auto worker = std::make_shared<const meeting::MeetingJobWorkerServices>(meeting::job_worker_services(jobs));

  meeting::RecoveryServices recovery;
  recovery.folders = folders;
  recovery.asr = asr;
  recovery.job_worker = meeting::MeetingJobWorkerLaunch{
      .body =
          [worker](std::shared_ptr<meeting::MeetingJobQueue> queue,
                   std::shared_ptr<support::Mutex<meeting::TranscriptionState>> status) {
            meeting::meeting_job_worker(queue, status, *worker);
          },
      .spawn = meeting::spawn_detached_thread,
  };
  meeting::MeetingEngineState state;
  meeting::recover_meetings_at_startup(state, recovery);
  std::printf("recovered\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: meeting-job-crash-worker <app-data folder>\n");
    return 2;
  }
  return run_worker(argv[1]);
}
