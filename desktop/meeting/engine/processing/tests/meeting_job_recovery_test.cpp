// A job killed with SIGKILL right after it wrote its transcript artifact: the next start's
// recovery queues the meeting again and the job finishes from the artifact without running the
// whisper tool.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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
#include "desktop/meeting/engine/processing/whisper_pid_record.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "support/fs/atomic_write.h"
#include "support/log/testing/recording_sink.h"
#include "support/process/child.h"
#include "support/process/process_list.h"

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

// The pids the fake tool wrote, one a line, in the order of its starts.
std::vector<int> tool_pids(const fs::path& file) {
  std::istringstream lines(testing::read_file(file));
  std::vector<int> out;
  for (std::string line; std::getline(lines, line);) out.push_back(std::stoi(line));
  return out;
}

// A descriptor that turns readable once the process `pid` (no child of ours) has ended.
int open_process_fd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool ended_within_guard(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kRecoveryGuard).count())) == 1;
}

// The program's start as the desktop program makes it, in this process, with the job worker on
// a thread of the test's; `finish` waits for the worker's job and stops it.
class InProcessStart {
 public:
  explicit InProcessStart(testing::ModelTree& tree) {
    jobs_.asr = tree.sources();
    jobs_.llm = MeetingLlmServices{jobs_.clock, std::make_shared<const support::Env>(support::Env::hermetic())};
    jobs_.folders = tree.sources().folders;
    worker_ = std::make_shared<const MeetingJobWorkerServices>(job_worker_services(jobs_));
    recovery_.folders = tree.sources().folders;
    recovery_.asr = tree.sources();
    recovery_.job_worker = MeetingJobWorkerLaunch{
        .body =
            [worker = worker_](std::shared_ptr<MeetingJobQueue> queue,
                               std::shared_ptr<support::Mutex<TranscriptionState>> status) {
              meeting_job_worker(queue, status, *worker);
            },
        .spawn = [this](std::string name, std::function<void()> run) -> support::Result<void> {
          thread_ = support::spawn_thread(std::move(name), std::move(run));
          return {};
        },
    };
  }

  void recover() { recover_meetings_at_startup(state, recovery_); }

  // The phase the meeting settled in with no job running; none when it did not settle.
  std::optional<std::string> finish(const fs::path& dir) {
    std::optional<std::string> phase;
    const bool settled = wait_for([&] {
      phase = read_meeting_phase(dir);
      return phase && is_settled_phase(*phase) && !state.transcription->lock()->running;
    });
    stop();
    return settled ? phase : std::nullopt;
  }

  void stop() {
    signal_job_worker_shutdown(*state.job_queue);
    if (thread_.joinable()) {
      EXPECT_TRUE(thread_.join().has_value());
    }
  }

  MeetingEngineState state;

 private:
  MeetingJobServices jobs_;
  std::shared_ptr<const MeetingJobWorkerServices> worker_;
  RecoveryServices recovery_;
  support::ThreadHandle thread_;
};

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

// SIGKILL to the program while the tool decodes: the tool ends with it, and the next start
// transcribes the meeting with one tool run of its own, whose outputs are whole.
TEST(MeetingJobRecovery, AProgramKilledMidDecodeTakesItsToolAlongAndTheNextStartRunsOne) {
  testing::ModelTree tree;
  tree.catalog_model(tree.models());
  for (auto [knob, value] : {std::pair{"TOLVANE_WHISPER_CPP_BIN", FAKE_WHISPER_CLI_PATH},
                             {"TOLVANE_MEETING_VAD", "off"},
                             {"TOLVANE_MEETING_LANG_AUTODETECT", "0"},
                             {"TOLVANE_MEETING_AUTO_SUMMARY", "0"}}) {
    tree.set_env(knob, value);
  }
  const fs::path answer = tree.root() / "answer.txt";
  const fs::path pids = tree.root() / "tools.pids";
  const fs::path script = tree.root() / "whisper.script";
  ASSERT_TRUE(support::write_file_atomic(answer, "we agreed on the launch date\n").has_value());
  // The first program's tool decodes until killed.
  ASSERT_TRUE(support::write_file_atomic(script, "pid " + pids.string() + "\nhang\n").has_value());

  const fs::path dir = tree.root() / "data" / "Glossmere" / "meetings" / "decode-crash";
  fs::create_directories(dir);
  (void)testing::write_track(dir / "mic.wav", testing::constant_samples(32'000, 3000));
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
  auto program = support::process::spawn(command);
  ASSERT_TRUE(program.has_value()) << program.error();

  const bool decoding = wait_for([&] { return tool_pids(pids).size() == 1 && fs::exists(dir / kWhisperPidFileName); });
  const std::vector<int> first = tool_pids(pids);
  const int tool = first.empty() ? 0 : first.front();
  const int tool_fd = tool > 0 ? open_process_fd(tool) : -1;
  // The program alone: nothing of it runs to stop its child.
  ASSERT_TRUE(program->kill().has_value());
  ASSERT_TRUE(program->wait().has_value());
  ASSERT_TRUE(decoding) << "the tool never started, or its pid was not recorded";
  ASSERT_GE(tool_fd, 0);
  const bool tool_ended = ended_within_guard(tool_fd);
  ::close(tool_fd);
  if (!tool_ended) ::kill(-tool, SIGKILL);
  ASSERT_TRUE(tool_ended) << "the tool ran on after the program was killed";

  // The next start's tool answers.
  ASSERT_TRUE(
      support::write_file_atomic(script, "pid " + pids.string() + "\ntxt " + answer.string() + "\n").has_value());
  // The tool inherits this process's environment.
  ::setenv("TOLVANE_FAKE_WHISPER_SCRIPT", script.c_str(), 1);
  InProcessStart start(tree);
  start.recover();
  const std::optional<std::string> phase = start.finish(dir);
  ::unsetenv("TOLVANE_FAKE_WHISPER_SCRIPT");
  ASSERT_EQ(phase, "transcribed");

  const std::vector<int> all = tool_pids(pids);
  ASSERT_EQ(all.size(), 2u) << "one tool for the killed program, one for the next start";
  EXPECT_EQ(testing::read_file(dir / "mic.whisper.txt"), "we agreed on the launch date\n");
  EXPECT_FALSE(fs::exists(dir / kWhisperPidFileName)) << "the record outlived its tool";
  const std::optional<std::string> text = start.state.transcription->lock()->transcript_text;
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("we agreed on the launch date"), std::string::npos) << *text;
}

// A tool an earlier run left running (one started to outlive it, as before the program's children
// ended with it) is ended at the next start before the meeting is queued; a record whose pid now
// names another process leaves that process alone.
TEST(MeetingJobRecovery, TheNextStartEndsAToolLeftRunningAndOnlyThatOne) {
  testing::ModelTree tree;
  tree.catalog_model(tree.models());
  const fs::path dir = tree.root() / "data" / "Glossmere" / "meetings" / "left-running";
  fs::create_directories(dir / "live");
  // Something of the user's, so the storage sweep keeps the folder without audio.
  ASSERT_TRUE(support::write_file_atomic(dir / "meeting.notes.md", "notes").has_value());
  const fs::path script = tree.root() / "hang.script";
  ASSERT_TRUE(support::write_file_atomic(script, "hang\n").has_value());
  support::process::Command hanging(FAKE_WHISPER_CLI_PATH);
  hanging.env("TOLVANE_FAKE_WHISPER_SCRIPT", script.string()).outlive_parent();
  auto left = support::process::spawn(hanging);
  auto other = support::process::spawn(hanging);
  ASSERT_TRUE(left && other);
  record_whisper_pid(dir / "live", left->pid());
  const auto other_ticks = support::process::process_start_ticks(other->pid());
  ASSERT_TRUE(other_ticks.has_value());
  ASSERT_TRUE(support::write_file_atomic(dir / kWhisperPidFileName,
                                         std::to_string(other->pid()) + " " + std::to_string(*other_ticks + 1) + "\n")
                  .has_value());

  InProcessStart start(tree);
  start.recover();
  start.stop();

  auto running = other->try_wait();
  auto status = left->wait_until(support::real_clock()->now() + kRecoveryGuard);
  for (support::process::Child* child : {&*left, &*other}) {
    (void)child->kill_tree();
    (void)child->wait_until(support::real_clock()->now() + kRecoveryGuard);
  }
  ASSERT_TRUE(status.has_value()) << "the tool left running was not ended";
  EXPECT_EQ(status->display(), "signal: 9 (SIGKILL)");
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value()) << "a process the pid now names was signalled";
  ASSERT_TRUE(fs::exists(dir / "meeting.notes.md")) << "the meeting folder was kept";
  EXPECT_FALSE(fs::exists(dir / "live" / kWhisperPidFileName));
  EXPECT_FALSE(fs::exists(dir / kWhisperPidFileName));
}

}  // namespace
}  // namespace hesk::meeting
