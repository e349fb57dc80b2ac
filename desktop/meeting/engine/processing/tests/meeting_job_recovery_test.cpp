// A job killed with SIGKILL right after it wrote its transcript artifact: the next start's
// recovery queues the meeting again and the job finishes from the artifact without running the
// whisper tool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/models/tests/model_tree.h"
#include "desktop/meeting/engine/processing/meeting_job_worker.h"
#include "desktop/meeting/engine/processing/startup_recovery.h"
#include "desktop/meeting/engine/processing/tests/track_transcription_fixture.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "support/fs/atomic_write.h"
#include "support/log/testing/recording_sink.h"
#include "support/process/child.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;

// Failure guard for the real events waited for here (a program writes a file, a thread ends).
constexpr auto kRecoveryGuard = std::chrono::seconds(60);

// How many times the fake tool was started, from its call log.
std::size_t tool_starts(const fs::path& log) {
  std::istringstream lines(testing::read_file(log));
  std::size_t starts = 0;
  for (std::string line; std::getline(lines, line);) starts += line == "--";
  return starts;
}

bool artifact_completed(const fs::path& file) {
  if (!fs::exists(file)) return false;
  auto artifact = read_transcript_artifact(testing::read_file(file));
  return artifact && artifact->status == "completed";
}

// Until `done` holds or the guard passes; true when it held.
template <class Done>
bool wait_for(Done done) {
  const auto until = std::chrono::steady_clock::now() + kRecoveryGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(MeetingJobRecovery, AJobKilledAfterItsArtifactResumesFromItWithoutTheTool) {
  testing::ModelTree tree;
  tree.catalog_model(tree.models());
  for (auto [knob, value] : {std::pair{"TOLVANE_WHISPER_CPP_BIN", FAKE_WHISPER_CLI_PATH},
                             {"TOLVANE_MEETING_VAD", "off"},
                             {"TOLVANE_MEETING_LANG_AUTODETECT", "0"},
                             {"TOLVANE_MEETING_AUTO_SUMMARY", "0"}}) {
    tree.set_env(knob, value);
  }
  const fs::path answer = tree.root() / "answer.txt";
  const fs::path log = tree.root() / "calls.log";
  const fs::path script = tree.root() / "whisper.script";
  ASSERT_TRUE(support::write_file_atomic(answer, "we agreed on the launch date\n").has_value());
  ASSERT_TRUE(
      support::write_file_atomic(script, "log " + log.string() + "\ntxt " + answer.string() + "\n").has_value());

  const fs::path dir = tree.root() / "data" / "Glossmere" / "meetings" / "job-crash";
  fs::create_directories(dir);
  (void)testing::write_track(dir / "mic.wav", testing::constant_samples(32'000, 3000));
  (void)testing::write_track(dir / "system.wav", testing::constant_samples(32'000, 0));
  ASSERT_TRUE(write_meeting_state(dir, "transcribing", std::nullopt, *support::real_clock()).has_value());

  support::process::Command command(MEETING_JOB_CRASH_WORKER_PATH);
  command.arg((tree.root() / "data").string());
  command.env_clear()
      .env("PATH", "/usr/bin:/bin")
      .env("HOME", tree.home().string())
      .env("TOLVANE_WHISPER_CPP_BIN", FAKE_WHISPER_CLI_PATH)
      .env("TOLVANE_FAKE_WHISPER_SCRIPT", script.string())
      .env("TOLVANE_MEETING_VAD", "off")
      .env("TOLVANE_MEETING_LANG_AUTODETECT", "0");
  command.stdout_mode(support::process::Stdio::Null).stderr_mode(support::process::Stdio::Inherit);
  auto child = support::process::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();

  const fs::path artifact = dir / "meeting.transcript.json";
  const fs::path pipe = support::tmp_path_for(dir / kMeetingStateFileName);
  const bool written = wait_for([&] { return artifact_completed(artifact) && fs::exists(pipe); });
  ASSERT_TRUE(child->kill_tree().has_value());
  ASSERT_TRUE(child->wait().has_value());
  ASSERT_TRUE(written) << "the worker never wrote its artifact";
  EXPECT_EQ(read_meeting_phase(dir), "transcribing");
  const std::size_t starts = tool_starts(log);
  EXPECT_GE(starts, 1u);
  const std::string saved = testing::read_file(artifact);
  fs::remove(pipe);

  // The next start, in this process.
  support::log::testing::ScopedRecordingLogger logs;
  MeetingJobServices jobs;
  jobs.asr = tree.sources();
  jobs.llm = MeetingLlmServices{jobs.clock, std::make_shared<const support::Env>(support::Env::hermetic())};
  jobs.folders = tree.sources().folders;
  auto worker = std::make_shared<const MeetingJobWorkerServices>(job_worker_services(jobs));
  support::ThreadHandle worker_thread;
  RecoveryServices recovery;
  recovery.folders = tree.sources().folders;
  recovery.asr = tree.sources();
  recovery.job_worker = MeetingJobWorkerLaunch{
      .body =
          [worker](std::shared_ptr<MeetingJobQueue> queue, std::shared_ptr<support::Mutex<TranscriptionState>> status) {
            meeting_job_worker(queue, status, *worker);
          },
      .spawn = [&worker_thread](std::string name, std::function<void()> run) -> support::Result<void> {
        worker_thread = support::spawn_thread(std::move(name), std::move(run));
        return {};
      },
  };
  MeetingEngineState state;
  recover_meetings_at_startup(state, recovery);
  const bool finished =
      wait_for([&] { return read_meeting_phase(dir) == "transcribed" && !state.transcription->lock()->running; });
  signal_job_worker_shutdown(*state.job_queue);
  if (worker_thread.joinable()) {
    EXPECT_TRUE(worker_thread.join().has_value());
  }
  ASSERT_TRUE(finished) << "the recovered job did not finish; phase " << read_meeting_phase(dir).value_or("none");

  EXPECT_EQ(tool_starts(log), starts) << "the tool ran again";
  EXPECT_EQ(testing::read_file(artifact), saved);
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info,
                                   "[meeting_engine] resuming meeting pipeline from saved transcript artifact"));
  auto job = state.transcription->lock();
  EXPECT_EQ(job->status, "completed");
  EXPECT_EQ(job->transcript_text, read_transcript_artifact(saved)->transcript);
  EXPECT_NE(job->transcript_text->find("we agreed on the launch date"), std::string::npos);
}

}  // namespace
}  // namespace hesk::meeting
