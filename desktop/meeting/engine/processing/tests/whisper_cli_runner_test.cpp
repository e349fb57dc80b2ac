/*
 * Drives the track runner from start to end against a fake command-line tool that follows a script
 * file and logs the arguments it was given. A test writes the script first, then the fixture's
 * run() starts the runner on a second thread while the test thread moves a manual clock, so
 * time-outs of minutes pass without real waiting. The call log joins the two sides: it shows that
 * the tool has begun, and afterwards which command line it got or that it was not started. Real
 * time serves only for child processes and as a guard against hanging.
 */
#include "desktop/meeting/engine/processing/whisper_cli_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/processing/tests/meeting_settings_fixture.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/fs/atomic_write.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

using namespace std::chrono_literals;

// Failure guards for real events (a thread reaching a wait, a killed process disappearing);
// never reached when the code works.
constexpr auto kRealEventGuard = std::chrono::seconds(30);
// Real time spent on one look for sleeping threads. It is short so that the loop in run() soon
// checks again whether the runner has finished.
constexpr auto kWaiterPoll = std::chrono::milliseconds(20);

// A file that does not exist reads as an empty string. The polling helpers below depend on this,
// since they start looking before the tool has written anything.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Each call's arguments from the fake tool's log.
std::vector<std::vector<std::string>> logged_calls(const std::filesystem::path& log) {
  // Starts with one open call. Each "--" line closes the current call and opens the next, so the
  // lines -m, x, --, -f are first read as two calls.
  std::vector<std::vector<std::string>> calls(1);
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line == "--") {
      calls.emplace_back();
    } else {
      calls.back().push_back(line);
    }
  }
  // The last entry has no closing "--": it is either empty or a call still being written. Dropping
  // it leaves complete calls only, and an empty log gives none.
  calls.pop_back();
  return calls;
}

// Polls the Linux process table until the process has ended or the guard passes, and returns false
// in the second case. It uses the real clock because a killed process disappears in real time,
// whatever the manual clock says.
bool process_gone(int pid) {
  const auto until = std::chrono::steady_clock::now() + kRealEventGuard;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // Opening fails when the process is gone, and reading fails when it goes between the open and
    // the read. Both mean that it has ended.
    if (!stat || !std::getline(stat, text)) return true;
    // A zombie has ended; it waits only for its reaper.
    auto close = text.rfind(')');
    // The process name stands in parentheses and may itself contain one, hence the search from the
    // end. The state letter follows after one space: in "42 (sh) Z 1" the parenthesis is at index
    // 6 and the Z at index 8.
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::yield();
  }
  return false;
}

// The fake tool writes its grandchild's pid, ended by a line feed, once it is set up.
bool pid_written(const std::filesystem::path& path) {
  // Without the check for the line feed, a half-written "12" of "1234" would be taken for a whole
  // pid and the test would watch the wrong process.
  std::string text = read_file(path);
  return !text.empty() && text.back() == '\n';
}
// Until the call log holds more complete calls than `before` (or the guard passes).
void wait_for_call_after(const std::filesystem::path& log, std::size_t before) {
  const auto until = std::chrono::steady_clock::now() + kRealEventGuard;
  while (logged_calls(log).size() <= before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}
// Waits for a whole pid line, not just for the file to exist. It returns quietly when the guard
// passes, so the caller's own checks have to notice that the file is missing.
void wait_for_file(const std::filesystem::path& path) {
  const auto until = std::chrono::steady_clock::now() + kRealEventGuard;
  while (!pid_written(path) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Gives each test its own folder with a link to the fake tool, a model file, a short recorded
// track and a manual clock. Tests change config_ or the script and then call run().
class WhisperCliRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_private_meeting_settings();
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(dir_.path() / "meeting");
    std::filesystem::create_symlink(FAKE_WHISPER_CLI_PATH, dir_.path() / "bin" / "whisper-cli");
    // Exactly the smallest size the runner accepts; one byte less is refused, as the model check
    // below shows.
    write_model(1'000'000);
    auto writer = create_track_wav_writer(track_.path, "mic");
    ASSERT_TRUE(writer.has_value());
    // 1600 samples are the 100 ms that track_ states, at 16 samples per millisecond. The two must
    // agree, since segment times are cut to the track's duration.
    std::vector<std::int16_t> samples(1600, 100);
    ASSERT_TRUE(writer->write_samples(samples).has_value());
    ASSERT_TRUE(writer->finalize().has_value());
    config_.whisper_bin = dir_.path() / "bin" / "whisper-cli";
    config_.model_path = dir_.path() / "ggml-test.bin";
    ::setenv("TOLVANE_FAKE_WHISPER_SCRIPT", script_path().c_str(), 1);
    deps_.clock = clock_;
    // Replaces the audio conditioning with a step that leaves the samples as they are, so these
    // tests do not depend on its results.
    deps_.conditioning.condition = [](std::span<float>) {};
  }
  // The environment variable and the two settings belong to the whole process and would leak into
  // the next test. Clearing the settings here also covers a command-line case that stopped at a
  // failed assertion before its own reset.
  void TearDown() override {
    ::unsetenv("TOLVANE_FAKE_WHISPER_SCRIPT");
    (void)update_meeting_setting("TOLVANE_MEETING_SYSTEM_WHISPER_TRANSLATE", std::nullopt);
    (void)update_meeting_setting("TOLVANE_MEETING_MIC_WHISPER_TRANSLATE", std::nullopt);
  }

  void write_model(std::size_t bytes) {
    ASSERT_TRUE(support::write_file_atomic(dir_.path() / "ggml-test.bin", std::string(bytes, 'm')).has_value());
  }
  std::filesystem::path script_path() const { return dir_.path() / "script"; }
  std::filesystem::path log_path() const { return dir_.path() / "calls.log"; }
  // Puts the log command in front of each script, so a run that reaches the tool leaves a record.
  // A body has to end its lines with a line feed, and the script must be in place before the
  // runner starts.
  void write_script(const std::string& body) {
    ASSERT_TRUE(support::write_file_atomic(script_path(), "log " + log_path().string() + "\n" + body).has_value());
  }
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
  // a path.
  std::filesystem::path fixture(const char* name, const std::string& body) {
    std::filesystem::path path = dir_.path() / name;
    EXPECT_TRUE(support::write_file_atomic(path, body).has_value());
    return path;
  }
  // A tool run that writes a plain-text transcript and succeeds.
  void script_plain_answer() { write_script("txt " + fixture("answer.txt", "hello there everyone\n").string() + "\n"); }

  // Runs on another thread while this one moves the manual clock each time the runner sleeps.
  support::Result<TrackAsrResult> run(bool system_track = false, support::Duration timeout = 900s,
                                      std::optional<MeetingJobContext> context = std::nullopt,
                                      const std::function<void()>& while_running = {}) {
    // The runner sleeps on the manual clock and would block for good on the thread that has to
    // move it. The lambda refers to this call's arguments, so the result must be collected before
    // run() returns.
    auto result = std::async(std::launch::async, [&] {
      return run_whisper_cli_track(track_, outputs_, config_, system_track, timeout, context, deps_);
    });
    const std::size_t calls_before = logged_calls(log_path()).size();
    bool tool_began = false;
    const auto until = std::chrono::steady_clock::now() + kRealEventGuard;
    while (result.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
      // The runner's sleep and the watchdog's wait: the tool has been started.
      if (clock_->wait_for_waiters(2, kWaiterPoll)) {
        // Time moves only once the tool has logged its call, so that a child slow to start on a
        // busy machine is not timed out by a clock racing ahead of it.
        if (!tool_began) {
          wait_for_call_after(log_path(), calls_before);
          tool_began = true;
        }
        // Runs before each step of the clock, so a callback can hold time still until the tool is
        // ready or cancel the job while the tool is at work.
        if (while_running) while_running();
        // A time-out of 1 s is reached after 20 of these steps.
        clock_->advance(50ms);
      }
    }
    EXPECT_EQ(result.wait_for(kRealEventGuard), std::future_status::ready);
    return result.get();
  }

  // Stays ahead of track_ and outputs_, whose initializers use its path; members are built in the
  // order of their declaration.
  core::testing::TempFolder dir_;
  // Shared because SetUp hands the same clock to the runner's dependencies while the fixture keeps
  // moving it.
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  TrackSummary track_{.path = dir_.path() / "meeting" / "mic.wav", .samples_written = 1600, .duration_ms = 100};
  TrackOutputPaths outputs_ = track_output_paths(dir_.path() / "meeting", "mic");
  MeetingWhisperConfig config_;
  WhisperRunnerDeps deps_;
};

TEST_F(WhisperCliRunner, BuildsTheCommandLine) {
  const std::string model = (dir_.path() / "ggml-test.bin").string();
  // The tool is pointed at mic.asr.wav, a separate file from the recorded mic.wav.
  const std::string wav = (dir_.path() / "meeting" / "mic.asr.wav").string();
  const std::string prefix = (dir_.path() / "meeting" / "mic.whisper").string();
  // The arguments each case begins with. The language "hi" is what an untouched config gives, as
  // the fixture sets only the paths of the tool and the model.
  const std::vector<std::string> head = {"-m", model,   "-f",   wav,   "-l",   "hi", "-mc",
                                         "0",  "-otxt", "-ojf", "-of", prefix, "-np"};
  auto with_head = [&](std::vector<std::string> tail, std::string mc = "0") {
    std::vector<std::string> all = head;
    // Index 7 is the value after "-mc"; adding an argument before it in the list above would shift
    // it.
    all[7] = mc;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    std::function<void(MeetingWhisperConfig&)> configure;
    bool system_track;
    const char* translate_knob;
    std::vector<std::string> expected;
  };
  // This file is not created: the case checks only that its path is passed on.
  const std::string vad = (dir_.path() / "ggml-silero.bin").string();
  const std::vector<Case> cases = {
      {"all gates and the voice model",
       [&](MeetingWhisperConfig& c) {
         // The thresholds are floats and must be printed as such. Widened to double first, -0.35
         // would come out as -0.3499999940395355 and no longer match.
         c.no_speech_threshold = 0.75f;
         c.logprob_threshold = -0.35f;
         c.entropy_threshold = 3.0f;
         c.vad_model = vad;
       },
       false, nullptr,
       with_head({"-sns", "-nth", "0.75", "-lpt", "-0.35", "-et", "3", "--vad", "-vm", vad, "-vt", "0.5", "-vp", "250",
                  "-vsd", "100"})},
      {"no suppression, no fallback, negative context",
       [](MeetingWhisperConfig& c) {
         // Suppression is on by default, which is why the other cases expect "-sns" and this one
         // does not. The context of -1 has to reach the tool as it stands, not raised to zero.
         c.suppress_non_speech = false;
         c.no_fallback = true;
         c.max_context_tokens = -1;
       },
       false, nullptr, with_head({"-nf"}, "-1")},
      {"prompt of spaces only", [](MeetingWhisperConfig& c) { c.prompt = "   "; }, false, nullptr, with_head({"-sns"})},
      {"prompt keeps its spaces", [](MeetingWhisperConfig& c) { c.prompt = "  Tolvane sync "; }, false, nullptr,
       with_head({"-sns", "--prompt", "  Tolvane sync "})},
      {"system translate on the system track", [](MeetingWhisperConfig&) {}, true,
       "TOLVANE_MEETING_SYSTEM_WHISPER_TRANSLATE", with_head({"-sns", "-tr"})},
      {"system translate leaves the microphone", [](MeetingWhisperConfig&) {}, false,
       "TOLVANE_MEETING_SYSTEM_WHISPER_TRANSLATE", with_head({"-sns"})},
      {"microphone translate on the microphone track", [](MeetingWhisperConfig&) {}, false,
       "TOLVANE_MEETING_MIC_WHISPER_TRANSLATE", with_head({"-sns", "-tr"})},
      {"microphone translate leaves the system track", [](MeetingWhisperConfig&) {}, true,
       "TOLVANE_MEETING_MIC_WHISPER_TRANSLATE", with_head({"-sns"})},
  };
  for (const Case& c : cases) {
    // Each case changes config_ itself because run() reads the member, so the copy is put back at
    // the end of the round.
    MeetingWhisperConfig base = config_;
    c.configure(config_);
    if (c.translate_knob) {
      auto set = update_meeting_setting(c.translate_knob, "1");
      ASSERT_TRUE(set.has_value()) << set.error();
    }
    // Starts each case with an empty log, so that the single expected call can only be its own.
    std::filesystem::remove(log_path());
    script_plain_answer();
    auto result = run(c.system_track);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    auto calls = logged_calls(log_path());
    ASSERT_EQ(calls.size(), 1U) << c.name;
    EXPECT_EQ(calls[0], c.expected) << c.name;
    if (c.translate_knob) {
      ASSERT_TRUE(update_meeting_setting(c.translate_knob, std::nullopt).has_value());
    }
    config_ = base;
  }
}

TEST_F(WhisperCliRunner, FailedChildrenNameHowTheyEnded) {
  struct Case {
    const char* script;
    const char* status;
  };
  // One child ends by itself and one by a signal, and the message has to tell them apart. SIGKILL
  // is also what the Linux out-of-memory killer sends, which fits the advice to try a smaller
  // model.
  const Case cases[] = {{"exit 1\n", "exit code: 1"}, {"raise 9\n", "signal: 9 (SIGKILL)"}};
  for (const Case& c : cases) {
    write_script(c.script);
    auto result = run();
    ASSERT_FALSE(result.has_value()) << c.script;
    EXPECT_EQ(result.error(), std::string("whisper.cpp crashed (") + c.status +
                                  ", no output) \u2014 likely out of memory or a corrupt model; try a smaller model");
  }
  // The tool's own answer to a model it cannot load is no crash: the message names the model.
  write_script("exit 3\n");
  auto refused = run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "whisper.cpp could not load the model " + config_.model_path.string() +
                                 " (exit code: 3) \u2014 the file is damaged or not a whisper model; reinstall it "
                                 "from Settings \u2192 Meeting or choose another model");
}

TEST_F(WhisperCliRunner, TimeOutKillsTheWholeTree) {
  const std::filesystem::path grandchild = dir_.path() / "grandchild.pid";
  // The tool ignores the polite request to stop, starts a child of its own and then hangs, so
  // nothing but a forced kill ends the run.
  write_script("ignore-term\ngrandchild " + grandchild.string() + "\nhang\n");
  // Time moves only once the tool has set itself up, as a slow real child would.
  auto result = run(false, 1s, std::nullopt, [&] { wait_for_file(grandchild); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "whisper.cpp timed out after 1s");
  // Checked before the pid is read, because std::stoi throws on the empty text that a missing file
  // gives.
  ASSERT_TRUE(std::filesystem::exists(grandchild));
  // The grandchild is not the runner's own child: killing the tool alone would leave it running,
  // and this would turn false after the guard.
  EXPECT_TRUE(process_gone(std::stoi(read_file(grandchild))));
}

TEST_F(WhisperCliRunner, CancelWhileRunningKillsTheWholeTree) {
  const std::filesystem::path grandchild = dir_.path() / "grandchild.pid";
  // The tool does not ignore the stop request here, so this covers the gentler path; the 900 s
  // limit is far enough away that only the cancel can end the run.
  write_script("grandchild " + grandchild.string() + "\nhang\n");
  auto queue = std::make_shared<MeetingJobQueue>();
  queue->state.lock()->running = "m1";
  auto result = run(false, 900s, MeetingJobContext{queue, "m1", std::nullopt}, [&] {
    // Cancels only once the pid is complete, or there would be no process to check afterwards. The
    // callback can run again in later rounds, and cancelling the same job twice does no harm here.
    if (pid_written(grandchild)) (void)dequeue_meeting_jobs(*queue, "m1");
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "whisper.cpp cancelled");
  EXPECT_TRUE(process_gone(std::stoi(read_file(grandchild))));
}

TEST_F(WhisperCliRunner, SecondCallerIsCancelledWhileWaitingForTheLock) {
  script_plain_answer();
  auto queue = std::make_shared<MeetingJobQueue>();
  queue->state.lock()->running = "m1";
  std::optional<MeetingJobContext> context = MeetingJobContext{queue, "m1", std::nullopt};
  // Holding the process-wide lock on the test's thread keeps the runner in its waiting loop,
  // before any tool is started.
  auto held = whisper_cli_process_lock().lock();
  // Does not use the fixture's run(), which moves the clock only when two threads wait on it.
  // Without a running tool there is just the one sleep between tries of the lock.
  auto result = std::async(std::launch::async, [&] {
    return run_whisper_cli_track(track_, outputs_, config_, false, 900s, context, deps_);
  });
  // Waiting: one sleep on the clock per try of the lock.
  ASSERT_TRUE(clock_->wait_for_waiters(1, kRealEventGuard));
  // One step ends the first sleep. The second wait then proves that the runner tried the lock
  // again and went back to sleep, so the cancel below falls between two tries.
  clock_->advance(50ms);
  ASSERT_TRUE(clock_->wait_for_waiters(1, kRealEventGuard));
  (void)dequeue_meeting_jobs(*queue, "m1");
  // The lock is still held when the runner wakes, so it can only finish by noticing the cancel.
  clock_->advance(50ms);
  ASSERT_EQ(result.wait_for(kRealEventGuard), std::future_status::ready);
  auto answer = result.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "whisper.cpp cancelled");
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(WhisperCliRunner, ChecksTheModelAndTheTool) {
  script_plain_answer();
  // One byte under the limit, with the same content that passes at full size below, so the size
  // alone decides.
  write_model(999'999);
  auto small = run();
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error(), "whisper model file is missing or corrupt: " + config_.model_path.string() +
                               " \u2014 reinstall it from Settings \u2192 Meeting");
  write_model(1'000'000);
  EXPECT_TRUE(run().has_value());

  config_.whisper_bin = dir_.path() / "bin" / "absent";
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "whisper.cpp binary not found at " + config_.whisper_bin.string() +
                                 " \u2014 the transcription engine is missing from this build");
  // The log covers all three runs, and only the one with a good model and an existing tool has
  // started it.
  EXPECT_EQ(logged_calls(log_path()).size(), 1U);
}

TEST_F(WhisperCliRunner, ReadsTheOutputFiles) {
  // The track lasts 100 ms, so the last segment's end of 500 is cut to 100. The "[MUSIC]" segment
  // is dropped, and the two others are joined by a line feed to form the text.
  const std::string json =
      R"({"transcription":[{"offsets":{"from":0,"to":40},"text":" first words here"},)"
      R"({"offsets":{"from":40,"to":500},"text":"[MUSIC]"},{"offsets":{"from":50,"to":500},"text":"second part"}]})";
  struct Case {
    const char* name;
    std::optional<std::string> txt;
    std::optional<std::string> json;
    std::optional<TrackAsrResult> expected;
  };
  // JSON alone is enough and gives timed segments. The text file alone has no times, so its
  // cleaned lines become one segment over the whole track, 0 to 100. With neither file the run
  // fails although the tool itself succeeded.
  const Case cases[] = {
      {"json without text file", std::nullopt, json,
       TrackAsrResult{"first words here\nsecond part", {{"first words here", 0, 40}, {"second part", 50, 100}}, 0}},
      {"text file only", "  spoken line\n[BLANK_AUDIO]\nanother one \n", std::nullopt,
       TrackAsrResult{"spoken line\nanother one", {{"spoken line\nanother one", 0, 100}}, 0}},
      {"neither file", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Files left by the case before would be read as this one's answer: the second case would find
    // the JSON of the first.
    std::filesystem::remove(outputs_.whisper_txt);
    std::filesystem::remove(outputs_.whisper_json);
    std::filesystem::remove(outputs_.transcript_txt);
    std::string script;
    if (c.txt) script += "txt " + fixture("answer.txt", *c.txt).string() + "\n";
    if (c.json) script += "json " + fixture("answer.json", *c.json).string() + "\n";
    write_script(script);
    auto result = run();
    if (!c.expected) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), "whisper.cpp returned no confident speech transcript") << c.name;
      // A failed run must not leave an empty transcript behind that could be taken for a result.
      EXPECT_FALSE(std::filesystem::exists(outputs_.transcript_txt)) << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(result->text, c.expected->text) << c.name;
    EXPECT_EQ(result->segments, c.expected->segments) << c.name;
    EXPECT_EQ(read_file(outputs_.transcript_txt), c.expected->text) << c.name;
  }
}

TEST_F(WhisperCliRunner, StoppedJobStartsNothing) {
  script_plain_answer();
  auto queue = std::make_shared<MeetingJobQueue>();
  // The stop is signalled before the runner is called, so it has to be noticed at the start and
  // not in the waiting loops.
  signal_job_worker_shutdown(*queue);
  auto result = run(false, 900s, MeetingJobContext{queue, "m1", std::nullopt});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "whisper.cpp cancelled");
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  // The audio for the tool is not prepared either, so the stop is seen before any file work on the
  // track.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "meeting" / "mic.asr.wav"));
}

}  // namespace
}  // namespace hesk::meeting
