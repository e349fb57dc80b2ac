// A meeting job's run as scenarios: a two-track meeting through the fake whisper tool or scripted
// Nemotron answers, the clean-up, transliteration and minutes from the fake provider, on the
// manual clock; each checked for its outcome, state file, job status, clean-up status and
// transcript artifact.
#include "desktop/meeting/engine/processing/meeting_job_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <span>
#include <stdexcept>

#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/engine/library/tests/library_fixture.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/processing/retranscription_plan.h"
#include "desktop/meeting/engine/processing/tests/job_test_fixtures.h"
#include "desktop/meeting/engine/processing/tests/scripted_nemotron_transcriber.h"
#include "desktop/meeting/engine/processing/tests/track_transcription_fixture.h"
#include "desktop/meeting/engine/processing/track_merge.h"
#include "desktop/meeting/engine/processing/transcription_errors.h"
#include "desktop/meeting/engine/tests/small_disk.h"
#include "desktop/meeting/model/intelligence_result.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "support/base/panic.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_llm::completion;
using test_llm::Route;
using testing::speech_samples;

// The one id given to the queue, to run_meeting_job and to the cancelling call; they have to
// agree, or the cancellation would not reach the running job.
constexpr const char* kMeetingId = "meeting";
// What the tool's answer "hello there everyone" on the system track becomes in the transcript: the
// start time and the speaker are put before the words.
constexpr std::string_view kSystemLine = "[00:00 Speaker 1] hello there everyone";
// The provider's clean-up answer. It differs from kSystemLine in its capital and punctuation, so a
// check can tell the raw transcript from the cleaned one.
constexpr std::string_view kCleanedLine = "[00:00 Speaker 1] Hello there, everyone.";

// Public, so the scenario table's steps can reach it.
class MeetingJobRunTest : public testing::TrackTranscriptionTest {
 public:
  using TrackTranscriptionTest::log_path;
  using TrackTranscriptionTest::meeting_dir;
  using TrackTranscriptionTest::transcribed_files;
  using TrackTranscriptionTest::write_script;

  // Replaces the job's clock, conditioning, engine choice and provider with ones the test
  // controls, and leaves a plan that completes with one tool run. A scenario then changes just
  // what it is about.
  void SetUp() override {
    TrackTranscriptionTest::SetUp();
    settings_ = std::make_unique<testing::PrivateMeetingSettings>();
    settings_->set("TOLVANE_MEETING_LANG_AUTODETECT", "0");
    // Minutes are off unless a scenario turns them on, so most runs settle in "transcribed" and
    // not in "summarized".
    settings_->set("TOLVANE_MEETING_AUTO_SUMMARY", "0");
    services_.clock = clock_;
    services_.router.whisper.clock = clock_;
    // An empty conditioning step leaves the samples as the test wrote them, so silence stays
    // silent and speech stays loud for the speech gate.
    services_.router.whisper.conditioning.condition = [](std::span<float>) {};
    services_.router.nemotron_conditioning.condition = [](std::span<float>) {};
    services_.router.nemotron_conditioning.detector = &detector_;
    services_.router.nemotron_conditioning.silero_model = [this] { return std::optional(dir_.path() / "silero.bin"); };
    services_.router.nemotron = scripted_;
    // Taken after router.whisper has its clock and conditioning; moved above those lines, the live
    // side would be left with the default ones.
    services_.live.whisper = services_.router.whisper;
    services_.llm = fake_.services();
    // Reads the `engine` member when the job asks for it, not now, so a scenario can still change
    // the engine after SetUp.
    services_.resolve_engine = [this](const MeetingAsrSources&) -> support::Result<MeetingAsrEngine> { return engine; };
    engine = WhisperCppEngine{config_};
    fake_.provider.answer(Route::cleanup, completion(kCleanedLine));
    fake_.provider.answer(Route::minutes, completion(testing::kMinutesReply));
    fake_.provider.answer(Route::minutes_verify, completion(testing::kMinutesReply));
    write_script("txt " + fixture("a.txt", "hello there everyone\n").string() + "\n");
    // The microphone is silent and the system track has speech. Just one track passes the speech
    // gate, which is why the ordinary whisper scenarios expect one tool run.
    plan = two_track_plan(false, true);
    // The tests call run_meeting_job without a worker, and nothing here queues the meeting, so the
    // queue has to be told which one is running. The cancelling scenario relies on this entry.
    lock_or_recover(queue_->state)->running = kMeetingId;
  }

  // Writes the WAV files anew at the same paths and describes them in a request. A quiet track is
  // all zeros, so it falls below the speech gate; a count of 0 makes tracks without samples, which
  // is a different case with its own outcome.
  MeetingTranscriptionRequest two_track_plan(bool mic_loud, bool system_loud, std::size_t samples = 16'000) {
    MeetingTranscriptionRequest made;
    made.mic_track = track("mic.wav", mic_loud ? speech_samples(samples) : std::vector<std::int16_t>(samples, 0));
    made.system_track =
        track("system.wav", system_loud ? speech_samples(samples) : std::vector<std::int16_t>(samples, 0));
    // The merged track holds speech even when both tracks were asked to be silent; it is not a mix
    // of the two.
    made.audio = track("meeting.merged.wav", speech_samples(samples));
    made.output_paths = track_output_paths(meeting_dir(), "meeting");
    made.source_wavs = {made.mic_track.path, made.system_track->path};
    return made;
  }

  // The run on another thread while this one moves the clock: by 100 ms once the tool's child
  // has ended, by `hang_step` while it hangs; `once_running` is done the first time a hanging
  // child has started.
  MeetingJobOutcome run(bool final_attempt = false, bool child_hangs = false,
                        std::function<void()> once_running = nullptr, support::Duration hang_step = 100ms) {
    // The async policy matters: a deferred task would not start until get(), and the loop below
    // would wait for it until the guard passes. The task refers to this call's arguments and to
    // the fixture, so it must end before this method returns.
    auto result = std::async(std::launch::async, [&] {
      return run_meeting_job(kMeetingId, plan, status_, final_attempt, queue_, services_);
    });
    bool acted = false;
    // Measured on the real clock, because the job's own clock moves just when this loop advances
    // it. A job that gets stuck thus ends the loop instead of holding it forever.
    const auto until = std::chrono::steady_clock::now() + testing::kRealEventGuard;
    while (result.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
      // Time moves only once two waiters are on the manual clock. Without them the loop goes round
      // again, which also lets it notice that the job has ended.
      if (!clock_->wait_for_waiters(2, testing::kWaiterPoll)) continue;
      bool running = testing::child_process_running();
      // A hanging tool is met only once it has logged its call, so it is known to have run.
      if (running && child_hangs && transcribed_files().empty()) {
        // The clock stands still meanwhile, so the tool cannot be timed out or cancelled before
        // its call is in the log and the expected count of one run holds.
        std::this_thread::yield();
        continue;
      }
      if (running && once_running && !acted) {
        // Set before the action, so a child still running in later rounds does not set it off
        // again.
        acted = true;
        once_running();
      }
      // A tool that will answer is given real time to end while the manual clock stands still, so
      // a slow machine cannot turn it into a time-out.
      if (running && !child_hangs) {
        while (testing::child_process_running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        // The child seen above has ended, so the step below is the short one and not hang_step.
        running = false;
      }
      // Wakes the waiters. With a hang step of 10 s the 900 s limit is reached after about 90
      // rounds; at 100 ms it would take 9,000.
      clock_->advance(running ? hang_step : support::Duration(100ms));
    }
    EXPECT_EQ(result.wait_for(testing::kRealEventGuard), std::future_status::ready);
    // get() also rethrows what the job threw on its thread, so an exception there fails the test
    // here.
    return result.get();
  }

  fs::path artifact_path() const { return meeting_dir() / "meeting.transcript.json"; }
  // A missing file gives none without failing the test, since several scenarios expect no
  // artifact. A file that is there but cannot be read is a failure, and none is returned for it as
  // well.
  std::optional<MeetingTranscriptArtifact> artifact() const {
    if (!fs::exists(artifact_path())) return std::nullopt;
    auto read = read_transcript_artifact(testing::read_file(artifact_path()));
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    return read ? std::optional(*read) : std::nullopt;
  }
  // The artifact, which the scenario expects to exist.
  MeetingTranscriptArtifact saved() const {
    std::optional<MeetingTranscriptArtifact> read = artifact();
    // Records the failure and hands back an empty artifact, so the caller's checks can go on
    // without reading through an empty optional.
    if (!read) ADD_FAILURE() << "no transcript artifact";
    return read.value_or(MeetingTranscriptArtifact{});
  }
  void write_phase(std::string_view phase) const {
    // A failed ASSERT leaves just this helper, not the scenario; LeavesItsRecords looks for it
    // after the arrange step.
    ASSERT_TRUE(write_meeting_state(meeting_dir(), phase, std::nullopt, *clock_).has_value());
  }
  // A completed artifact an earlier run left.
  void write_saved_artifact() const {
    // The words, the model and the two latencies (777 and 12) differ from what a fresh run here
    // yields, so a check can tell a reused artifact from a new one.
    MeetingTranscriptArtifact saved;
    saved.provider = "whisper.cpp";
    saved.status = "completed";
    saved.language = "hi";
    saved.model = "ggml-saved.bin";
    // Reads the plan, so a scenario that replaces the plan does so before it calls this.
    saved.source_wav = path_text(plan.audio.path);
    saved.source_wavs = {saved.source_wav};
    saved.transcript = "[00:00 Speaker 1] saved words here";
    saved.cleaned_transcript = "[00:00 Speaker 1] Saved words here.";
    saved.cleanup_status = "completed";
    saved.cleanup_provider = "deepseek";
    saved.cleanup_model = "m";
    saved.cleanup_latency_ms = 12;
    saved.latency_ms = 777;
    ASSERT_TRUE(support::write_file_atomic(artifact_path(), encode_transcript_artifact(saved)).has_value());
  }
  std::size_t requests(Route route) const { return fake_.requests_of(route).size(); }
  // What write_saved_artifact left is still there, and no diarization was written beside it.
  void expect_saved_artifact_kept() {
    const MeetingTranscriptArtifact kept = saved();
    EXPECT_EQ(kept.transcript, "[00:00 Speaker 1] saved words here");
    EXPECT_EQ(kept.model, "ggml-saved.bin");
    EXPECT_FALSE(fs::exists(meeting_dir() / "meeting.diarization.json"));
    // The log line tells a run that decided to keep the file from one that ended before it came to
    // that decision.
    EXPECT_TRUE(logs_.sink().contains(support::log::Level::Info,
                                      "[meeting_engine] kept the earlier transcript; this run made none"));
  }

  // The job works on this object itself, not on a copy made in SetUp; arrange steps replace it
  // before the run starts.
  MeetingTranscriptionRequest plan;
  MeetingAsrEngine engine;
  MeetingJobServices services_;
  std::unique_ptr<testing::PrivateMeetingSettings> settings_;
  testing::FakeMeetingProvider fake_;
  // Passed to the services by address, so it has to outlive the runs that use it.
  testing::SpeechEverywhere detector_;
  // Shared with the services, so answers added after SetUp reach the job.
  std::shared_ptr<testing::ScriptedNemotronTranscriber> scripted_ =
      std::make_shared<testing::ScriptedNemotronTranscriber>();
  std::shared_ptr<MeetingJobQueue> queue_ = std::make_shared<MeetingJobQueue>();
  // Written by the job's thread and read by the test's, so access goes through lock().
  support::Mutex<TranscriptionState> status_;
  support::log::testing::ScopedRecordingLogger logs_;
};

// What a scenario leaves behind; a phase or artifact status of none means no such file.
struct Expected {
  // Compared with its text, not just its kind, so a scenario also fixes the reason given.
  MeetingJobOutcome outcome;
  std::optional<std::string> phase;
  std::optional<std::string> phase_error;
  // A run that is cancelled or to be tried again leaves this at "running" and the clean-up at
  // "idle": the closing update belongs to runs that complete or fail.
  std::string transcription_status;
  std::string cleanup_status;
  std::optional<std::string> artifact_status;
  // Counts the calls the fake whisper tool logged. Nemotron runs expect 0, since the scripted
  // transcriber starts no tool.
  std::size_t tool_runs = 0;
};

struct Scenario {
  // Also the test's name in gtest, so it has to be unique and made of letters, digits or
  // underscores.
  const char* id;
  std::function<void(MeetingJobRunTest&)> arrange;
  std::function<MeetingJobOutcome(MeetingJobRunTest&)> act;
  Expected expected;
  // For what the common checks do not cover; left out when the expected values say it all.
  std::function<void(MeetingJobRunTest&)> check = nullptr;
};

// Cases are named by their id, also in the test list.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.id; }

// The silent microphone adds its own part to the joined error, though just the system track really
// failed. These strings stand above the table because globals in one source file are initialised
// from top to bottom, and the table copies them.
const std::string kTimedOut =
    std::string(kBothTracksFailedPrefix) + "mic: below speech threshold; system: " + "whisper.cpp timed out after 900s";
const std::string kNetworkDown =
    std::string(kBothTracksFailedPrefix) + "mic: below speech threshold; system: network is unreachable";
const std::string kDecoderLost =
    std::string(kBothTracksFailedPrefix) + "mic: decoder state lost; system: decoder state lost";

// Give one error for each track with speech. The default plan needs one, as its silent microphone
// stops at the gate; a plan with two loud tracks needs two.
void use_nemotron_answers(MeetingJobRunTest& t, std::vector<std::string> errors) {
  t.engine = NemotronEngine{};
  for (std::string& error : errors) t.scripted_->answer_error(std::move(error));
}

// The table stores functions that take just the fixture, so the default arguments of run() are
// settled here.
MeetingJobOutcome run_once(MeetingJobRunTest& t) { return t.run(); }
MeetingJobOutcome run_final(MeetingJobRunTest& t) { return t.run(true); }

const std::string kUserCancel(kUserCancelledReason);
const std::string kEmptyTracks(kEmptyTracksError);
const std::string kNoTool(kWhisperToolMissingSentence);

// Expected values stand in the order outcome, phase, phase error, transcription status, clean-up
// status, artifact status, tool runs. For example, "transcribing", none, "running", "idle", none,
// 0 is a run to be tried again: the meeting is still open, nothing is saved and no tool ran.
const Scenario kScenarios[] = {
    {"EmptyTracks",
     [](MeetingJobRunTest& t) { t.plan = t.two_track_plan(false, false, 0); },
     run_once,
     {MeetingJobOutcome::failed(kEmptyTracks), "failed", kEmptyTracks, "skipped_empty_audio", "skipped_no_audio",
      "skipped_empty_audio", 0},
     [](MeetingJobRunTest& t) {
       EXPECT_EQ(t.saved().language, "hi");
       // Nothing was decoded, so the artifact names no model, while its language is still filled
       // in.
       EXPECT_EQ(t.saved().model, std::nullopt);
       EXPECT_FALSE(t.status_.lock()->running);
     }},
    {"UnresolvedEngineLeavesTheMeetingTranscribing",
     [](MeetingJobRunTest& t) {
       // Without the test's resolver the job resolves the engine itself from the sources set
       // below. With an empty environment it finds no whisper tool, which is the outcome expected
       // here.
       t.services_.resolve_engine = nullptr;
       t.services_.asr.folders = t.settings_->folders;
       t.services_.asr.env = support::Env::hermetic();
       t.services_.asr.policy = std::make_shared<stt::SttSetupPolicy>(stt::build_stt_setup_policy(16ull << 30));
     },
     run_once,
     {MeetingJobOutcome::failed(kNoTool), "transcribing", std::nullopt, "skipped_missing_local_model",
      "skipped_missing_local_model", "skipped_missing_local_model", 0},
     [](MeetingJobRunTest& t) {
       // The state file stays at "transcribing" and carries no error, although the outcome is
       // Failed. The cause has to be read from the job status.
       EXPECT_EQ(t.status_.lock()->error, std::string(kWhisperToolMissingSentence));
       EXPECT_EQ(t.saved().provider, "whisper.cpp");
     }},
    {"InterruptedRunResumesFromItsArtifact",
     [](MeetingJobRunTest& t) {
       // The phase decides whether the artifact is reused: "transcribing" beside a completed
       // artifact means that a run was interrupted. The scenarios further down put the same
       // artifact beside a settled phase and expect a new transcription.
       t.write_phase("transcribing");
       t.write_saved_artifact();
     },
     run_once,
     {MeetingJobOutcome::completed(), "transcribed", std::nullopt, "completed", "completed", "completed", 0},
     [](MeetingJobRunTest& t) {
       auto job = t.status_.lock();
       EXPECT_EQ(job->transcript_text, "[00:00 Speaker 1] saved words here");
       EXPECT_EQ(job->cleaned_text, "[00:00 Speaker 1] Saved words here.");
       // The latencies are those stored by the earlier run, 777 and 12, not measured in this one.
       EXPECT_EQ(job->latency_ms, 777u);
       EXPECT_EQ(job->cleanup.latency_ms, 12u);
       EXPECT_EQ(t.saved().model, "ggml-saved.bin");
       // The saved cleaned text is used as it is, so resuming costs no provider request.
       EXPECT_EQ(t.requests(Route::cleanup), 0u);
     }},
    // An empty final transcript (a write cut short) is no finished transcript to resume from.
    {"AnEmptyFinalTranscriptIsNotResumedFrom",
     [](MeetingJobRunTest& t) {
       t.write_phase("transcribing");
       // The temporary stream creates the file and closes it at once, which leaves it with zero
       // bytes.
       std::ofstream(t.meeting_dir() / "meeting.transcript.final.json");
     },
     run_once,
     {MeetingJobOutcome::completed(), "transcribed", std::nullopt, "completed", "completed", "completed", 1},
     [](MeetingJobRunTest& t) { EXPECT_EQ(t.saved().transcript, kSystemLine); }},
    {"TranscribedMeetingIsTranscribedAgain",
     [](MeetingJobRunTest& t) {
       t.write_phase("transcribed");
       t.write_saved_artifact();
     },
     run_once,
     {MeetingJobOutcome::completed(), "transcribed", std::nullopt, "completed", "completed", "completed", 1},
     [](MeetingJobRunTest& t) { EXPECT_EQ(t.saved().transcript, kSystemLine); }},
    {"SummarizedMeetingIsTranscribedAgain",
     [](MeetingJobRunTest& t) {
       // The run ends in "transcribed", not "summarized": the new transcript has no minutes while
       // the automatic summary is off.
       t.write_phase("summarized");
       t.write_saved_artifact();
     },
     run_once,
     {MeetingJobOutcome::completed(), "transcribed", std::nullopt, "completed", "completed", "completed", 1},
     [](MeetingJobRunTest& t) { EXPECT_EQ(t.saved().transcript, kSystemLine); }},
    {"FailedMeetingIsTranscribedAgain",
     [](MeetingJobRunTest& t) {
       t.write_phase("failed");
       t.write_saved_artifact();
     },
     run_once,
     {MeetingJobOutcome::completed(), "transcribed", std::nullopt, "completed", "completed", "completed", 1},
     [](MeetingJobRunTest& t) { EXPECT_EQ(t.saved().transcript, kSystemLine); }},
    {"CancelledMeetingIsTranscribedAgain",
     [](MeetingJobRunTest& t) {
       t.write_phase("cancelled");
       t.write_saved_artifact();
     },
     run_once,
     {MeetingJobOutcome::completed(), "transcribed", std::nullopt, "completed", "completed", "completed", 1},
     [](MeetingJobRunTest& t) { EXPECT_EQ(t.saved().transcript, kSystemLine); }},
    {"WhisperTimeOutFailsAtOnce",
     [](MeetingJobRunTest& t) { t.write_script("hang\n"); },
     [](MeetingJobRunTest& t) { return t.run(false, true, nullptr, std::chrono::seconds(10)); },
     {MeetingJobOutcome::failed(kTimedOut), "failed", kTimedOut, "failed", "skipped_no_transcript", "failed", 1},
     [](MeetingJobRunTest& t) {
       // With no earlier transcript to protect, the failed run writes an artifact of its own, with
       // empty text and the error.
       EXPECT_EQ(t.saved().transcript, "");
       EXPECT_EQ(t.saved().error, kTimedOut);
     }},
    // A meeting without a state file, whose transcript an earlier run made: a failed re-run
    // leaves that transcript as it was and says why in the state file.
    {"AFailedReRunKeepsTheEarlierTranscript",
     [](MeetingJobRunTest& t) {
       // No phase is written first. Without "transcribing" in a state file the completed artifact
       // is not resumed from, so the run really tries again and fails.
       t.write_saved_artifact();
       use_nemotron_answers(t, {"network is unreachable"});
     },
     run_final,
     {MeetingJobOutcome::failed(kNetworkDown), "failed", kNetworkDown, "failed", "skipped_no_transcript", "completed",
      0},
     [](MeetingJobRunTest& t) { t.expect_saved_artifact_kept(); }},
    {"EmptyTracksKeepTheEarlierTranscript",
     [](MeetingJobRunTest& t) {
       // Set before the artifact is written, because write_saved_artifact takes the source path
       // from the plan.
       t.plan = t.two_track_plan(false, false, 0);
       t.write_saved_artifact();
     },
     run_once,
     {MeetingJobOutcome::failed(kEmptyTracks), "failed", kEmptyTracks, "skipped_empty_audio", "skipped_no_audio",
      "completed", 0},
     [](MeetingJobRunTest& t) { t.expect_saved_artifact_kept(); }},
    {"AnUnresolvedEngineKeepsTheEarlierTranscript",
     [](MeetingJobRunTest& t) {
       t.services_.resolve_engine = [](const MeetingAsrSources&) -> support::Result<MeetingAsrEngine> {
         return std::unexpected(std::string(kWhisperToolMissingSentence));
       };
       t.write_saved_artifact();
     },
     run_once,
     {MeetingJobOutcome::failed(kNoTool), "transcribing", std::nullopt, "skipped_missing_local_model",
      "skipped_missing_local_model", "completed", 0},
     [](MeetingJobRunTest& t) { t.expect_saved_artifact_kept(); }},
    {"NetworkErrorIsTriedAgain",
     [](MeetingJobRunTest& t) { use_nemotron_answers(t, {"network is unreachable"}); },
     run_once,
     {MeetingJobOutcome::retry(kNetworkDown), "transcribing", std::nullopt, "running", "idle", std::nullopt, 0},
     [](MeetingJobRunTest& t) { EXPECT_TRUE(t.status_.lock()->running); }},
    {"NetworkErrorOnTheFinalAttemptFails",
     [](MeetingJobRunTest& t) { use_nemotron_answers(t, {"network is unreachable"}); },
     run_final,
     {MeetingJobOutcome::failed(kNetworkDown), "failed", kNetworkDown, "failed", "skipped_no_transcript", "failed", 0},
     [](MeetingJobRunTest& t) { EXPECT_EQ(t.saved().provider, "transcribe-cpp"); }},
    {"UnknownErrorIsTriedAgain",
     [](MeetingJobRunTest& t) {
       // Both tracks have speech, so both reach the transcriber and the joined error holds two
       // real failures.
       t.plan = t.two_track_plan(true, true);
       use_nemotron_answers(t, {"decoder state lost", "decoder state lost"});
     },
     run_once,
     {MeetingJobOutcome::retry(kDecoderLost), "transcribing", std::nullopt, "running", "idle", std::nullopt, 0}},
    {"UnknownErrorOnTheFinalAttemptFails",
     [](MeetingJobRunTest& t) {
       t.plan = t.two_track_plan(true, true);
       use_nemotron_answers(t, {"decoder state lost", "decoder state lost"});
     },
     run_final,
     {MeetingJobOutcome::failed(kDecoderLost), "failed", kDecoderLost, "failed", "skipped_no_transcript", "failed", 0}},
    {"CancelDuringTranscription",
     [](MeetingJobRunTest& t) { t.write_script("hang\n"); },
     [](MeetingJobRunTest& t) {
       // Runs while the tool hangs and its call is logged. The clock moves in 100 ms steps here,
       // so the cancellation comes long before the 900 s limit.
       return t.run(false, true, [&t] { EXPECT_TRUE(dequeue_meeting_jobs(*t.queue_, kMeetingId)); });
     },
     {MeetingJobOutcome::cancelled(kUserCancel), "cancelled", kUserCancel, "running", "idle", std::nullopt, 1}},
    {"FolderDeletedDuringTranscription",
     [](MeetingJobRunTest& t) { t.write_script("hang\n"); },
     [](MeetingJobRunTest& t) { return t.run(false, true, [&t] { fs::remove_all(t.meeting_dir()); }); },
     {MeetingJobOutcome::cancelled(std::string(kFilesDeletedReason)), std::nullopt, std::nullopt, "running", "idle",
      std::nullopt, 1},
     [](MeetingJobRunTest& t) { EXPECT_FALSE(fs::exists(t.meeting_dir())); }},
    {"ExistingMinutesAreKept",
     [](MeetingJobRunTest& t) {
       t.settings_->set("TOLVANE_MEETING_AUTO_SUMMARY", "1");
       // Even a bare "{}" counts as minutes already made: the meeting becomes "summarized" with no
       // request, and the file keeps its content.
       ASSERT_TRUE(support::write_file_atomic(t.meeting_dir() / kMeetingIntelligenceFileName, "{}").has_value());
     },
     run_once,
     {MeetingJobOutcome::completed(), "summarized", std::nullopt, "completed", "completed", "completed", 1},
     [](MeetingJobRunTest& t) {
       EXPECT_EQ(t.requests(Route::minutes), 0u);
       EXPECT_EQ(testing::read_file(t.meeting_dir() / kMeetingIntelligenceFileName), "{}");
     }},
    {"AutomaticSummaryMakesTheMinutes",
     [](MeetingJobRunTest& t) { t.settings_->set("TOLVANE_MEETING_AUTO_SUMMARY", "1"); },
     run_once,
     {MeetingJobOutcome::completed(), "summarized", std::nullopt, "completed", "completed", "completed", 1},
     [](MeetingJobRunTest& t) {
       const auto minutes = t.fake_.requests_of(Route::minutes);
       ASSERT_EQ(minutes.size(), 1u);
       // The minutes are made from the cleaned transcript, so the clean-up has to finish before
       // this request is built.
       EXPECT_NE(minutes[0].user_message.find("Transcript source: cleaned"), std::string::npos);
       EXPECT_NE(minutes[0].user_message.find(kCleanedLine), std::string::npos);
       EXPECT_TRUE(fs::is_regular_file(t.meeting_dir() / kMeetingIntelligenceFileName));
       // The artifact keeps the raw transcript beside the cleaned one; the clean-up does not
       // overwrite it.
       EXPECT_EQ(t.saved().transcript, kSystemLine);
       EXPECT_EQ(t.saved().cleaned_transcript, kCleanedLine);
       EXPECT_FALSE(t.status_.lock()->running);
     }},
    {"AutomaticSummaryOff",
     [](MeetingJobRunTest&) {},
     run_once,
     {MeetingJobOutcome::completed(), "transcribed", std::nullopt, "completed", "completed", "completed", 1},
     [](MeetingJobRunTest& t) { EXPECT_EQ(t.requests(Route::minutes), 0u); }},
    {"EmptyTranscriptIsNeitherCleanedNorSummarized",
     [](MeetingJobRunTest& t) {
       // Turned on so that the zero provider requests checked below show the minutes being skipped
       // for the empty text and not by the setting.
       t.settings_->set("TOLVANE_MEETING_AUTO_SUMMARY", "1");
       t.services_.transcribe = [&t](const MeetingTranscriptionRequest& p, const MeetingAsrEngine&,
                                     const MeetingJobContext&, std::function<void(TranscriptionProgress)>) {
         // The text is white space and a line break, not an empty string, so the job has to judge
         // it by its content.
         return support::Result<MeetingAsrOutcome>(MeetingAsrOutcome{" \n ", p.audio, {}, p.source_wavs, 5});
       };
     },
     run_once,
     {MeetingJobOutcome::completed(), "transcribed", std::nullopt, "completed", "failed", "completed", 0},
     [](MeetingJobRunTest& t) {
       // A clean-up that could not run marks just its own status as failed; the job itself still
       // completes.
       EXPECT_EQ(t.status_.lock()->cleanup.error, "empty transcript; meeting cleanup not run");
       EXPECT_EQ(t.fake_.provider.request_count(), 0u);
       EXPECT_TRUE(t.saved().segments.empty());
     }},
    {"TwoTrackMeetingSkipsTheSecondPass",
     [](MeetingJobRunTest& t) { t.settings_->set("TOLVANE_MEETING_REDECODE", "1"); },
     run_once,
     {MeetingJobOutcome::completed(), "transcribed", std::nullopt, "completed", "completed", "completed", 1},
     [](MeetingJobRunTest& t) {
       // The setting asks for a second pass, but a two-track meeting gets none. The log line gives
       // the reason, and the tool count stays at one.
       EXPECT_TRUE(t.logs_.sink().contains(support::log::Level::Info,
                                           "[redecode] skipped: multi-track meeting (single-track only for now)"));
       EXPECT_EQ(t.saved().transcript, kSystemLine);
     }},
    {"NemotronDevanagariIsTransliteratedAfterTheCleanup",
     [](MeetingJobRunTest& t) {
       t.engine = NemotronEngine{};
       // The escapes spell two words in Devanagari script; the provider's answer below gives them
       // in Latin letters.
       t.scripted_->answer_text("\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u094b\u0938\u094d\u0924\u094b\u0902");
       t.fake_.provider.script(Route::transliteration, {completion("1. namaste doston")});
     },
     run_once,
     {MeetingJobOutcome::completed(), "transcribed", std::nullopt, "completed", "completed", "completed", 0},
     [](MeetingJobRunTest& t) {
       const MeetingTranscriptArtifact artifact = t.saved();
       // The "1. " before the provider's line is gone, while the time and speaker label are kept.
       EXPECT_EQ(artifact.transcript, "[00:00 Speaker 1] namaste doston");
       EXPECT_EQ(artifact.provider, "transcribe-cpp");
       EXPECT_EQ(artifact.model, std::string(kNemotronModelLabel));
       const auto cleanup = t.fake_.requests_of(Route::cleanup);
       ASSERT_EQ(cleanup.size(), 1u);
       // The clean-up request still holds the Devanagari text, which shows that the
       // transliteration comes after it. Swapping the two steps would fail here.
       EXPECT_NE(cleanup[0].user_message.find("\u0928\u092e\u0938\u094d\u0924\u0947"), std::string::npos);
     }},
};

// Keeps the table's parameter out of the base fixture, so the plain tests below can use that
// fixture without one.
class MeetingJobRunScenarios : public MeetingJobRunTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(MeetingJobRunScenarios, LeavesItsRecords) {
  const Scenario& s = GetParam();
  s.arrange(*this);
  // A fatal failure inside the arrange step returns just from that lambda or helper, so the run
  // would otherwise start on a half-made setup.
  if (HasFatalFailure()) return;
  const MeetingJobOutcome outcome = s.act(*this);
  const Expected& e = s.expected;
  EXPECT_EQ(outcome, e.outcome);

  const std::optional<MeetingProcessingState> state = read_meeting_state(meeting_dir());
  // No state file reads as none, which is what the scenario with the deleted folder expects.
  EXPECT_EQ(state ? std::optional(state->phase) : std::nullopt, e.phase);
  EXPECT_EQ(state ? state->error : std::nullopt, e.phase_error);
  {
    // Held for this block alone: the scenario's own check locks the status again.
    auto job = status_.lock();
    EXPECT_EQ(job->status, e.transcription_status);
    EXPECT_EQ(job->cleanup.status, e.cleanup_status);
    EXPECT_EQ(job->transcript_json_path, plan.output_paths.transcript_json);
  }
  const std::optional<MeetingTranscriptArtifact> written = artifact();
  EXPECT_EQ(written ? std::optional(written->status) : std::nullopt, e.artifact_status);
  // A failed run's own artifact carries its error; an earlier completed one it kept does not.
  if (written && e.outcome.kind == MeetingJobOutcome::Kind::Failed && written->status != "completed") {
    // The failure is written twice, as the transcription's error and as the clean-up's, since the
    // clean-up could not run either.
    EXPECT_EQ(written->error, e.outcome.text);
    EXPECT_EQ(written->cleanup_error, e.outcome.text);
  }
  EXPECT_EQ(transcribed_files().size(), e.tool_runs);
  if (s.check) s.check(*this);
}

// Names the tests by scenario id; gtest would otherwise number them, and the names would shift
// whenever a row is added.
INSTANTIATE_TEST_SUITE_P(Job, MeetingJobRunScenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.id); });

TEST_F(MeetingJobRunTest, AStatusRecordLeftHalfWrittenEndsTheFinish) {
  try {
    auto held = status_.lock();
    // Thrown while `held` is still in scope. The lock is released by the unwinding, which is what
    // marks the mutex as poisoned.
    throw std::runtime_error("a holder unwinds");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(status_.is_poisoned());
  // The finish has to take the status lock, and a poisoned one makes it panic. The next check
  // fixes the order of its steps: the status is updated before the state file is written.
  EXPECT_THROW(
      (void)finish_transcribed_meeting(status_, meeting_dir(), "raw", std::nullopt, CleanupState{}, 5, services_),
      support::Panic);
  EXPECT_EQ(read_meeting_state(meeting_dir()), std::nullopt) << "nothing is written after the refused update";
}

TEST_F(MeetingJobRunTest, AFullDiskFailsWithoutWorkFilesAndOnceSpaceIsFreedTheMeetingIsTranscribed) {
  testing::SmallDisk disk(meeting_dir(), 512 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  plan = two_track_plan(false, true);  // now on the small disk
  // Asks for 1 MiB on a disk of 512 KiB, so it takes up the room that is left. It comes after the
  // plan, whose tracks still need space.
  const fs::path ballast = disk.ballast(1024 * 1024);

  // Run as the final attempt, because a full disk would otherwise be answered with a retry and not
  // with a failure.
  const MeetingJobOutcome failed = run(true);
  EXPECT_EQ(failed.kind, MeetingJobOutcome::Kind::Failed) << failed.text;
  EXPECT_NE(failed.text.find("No space left on device"), std::string::npos) << failed.text;
  EXPECT_EQ(status_.lock()->error, failed.text) << "the engine's status has the cause";
  // Looks through the whole folder, since a conditioned copy cut short by the full disk would take
  // up room and could be mistaken for usable audio.
  for (const auto& entry : fs::directory_iterator(meeting_dir())) {
    EXPECT_FALSE(entry.path().string().ends_with(".asr.wav")) << entry.path() << " was left cut short";
  }

  fs::remove(ballast);
  // Same plan, status and queue as the failed run, so this also shows that a failure leaves
  // nothing behind that blocks the next one.
  EXPECT_EQ(run(true), MeetingJobOutcome::completed());
  EXPECT_EQ(saved().status, "completed");
  EXPECT_EQ(saved().transcript, kSystemLine);
  EXPECT_EQ(read_meeting_state(meeting_dir())->phase, "transcribed");
}

TEST_F(MeetingJobRunTest, ARetryAfterAFullDiskCutTheMergeShortMakesTheMergedFileTheLibraryOffers) {
  const testing::MeetingLibraryFolder library;
  const fs::path folder = library.make_meeting(kMeetingId);
  // Set up before the tracks are written, so that they lie on the small disk and the merge beside
  // them runs out of room.
  testing::SmallDisk disk(folder, 512 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  const TrackSummary mic = testing::write_track(folder / "mic.wav", std::vector<std::int16_t>(16'000, 0));
  const TrackSummary system = testing::write_track(folder / "system.wav", speech_samples(16'000));
  const fs::path ballast = disk.ballast(1024 * 1024);

  // The stop: the merge runs out of room and leaves no merged file.
  MeetingEngineState state;
  const ActiveMeetingSession session{kMeetingId, folder, mic.path, system.path, 0};
  (void)merge_meeting_tracks(state, session, mic, system, *clock_);
  // The failed merge is recorded in the engine state; the stop itself goes on, so the cause has to
  // be read here.
  ASSERT_EQ(lock_or_recover(state.merge)->status, "failed");
  ASSERT_FALSE(fs::exists(folder / kMergedWavName));

  // Room again, and Retry: the folder's tracks transcribed anew.
  fs::remove(ballast);
  auto replanned = retranscribe_meeting(folder, false);
  ASSERT_TRUE(replanned) << replanned.error();
  // From here the run works on the library's folder and not on meeting_dir(), so the checks below
  // read `folder`.
  plan = *replanned;
  EXPECT_EQ(run(true), MeetingJobOutcome::completed());
  EXPECT_EQ(read_meeting_state(folder)->phase, "transcribed");

  // A WAV header of 44 bytes and two bytes a sample: the limit is 30,044 bytes, while 16,000
  // samples would give 32,044. The gap leaves room for a slightly shorter mix but not for an empty
  // or half-written file.
  EXPECT_GT(fs::file_size(folder / kMergedWavName), 44u + 2 * 15'000) << "both tracks mixed";
  EXPECT_TRUE(fs::exists(folder / kAudioManifestName));
  auto scanned = scan_local_meetings(state, library.folders(), kMeetingId);
  // Two layers are checked: the scan itself may fail, or it may succeed and find no meeting.
  ASSERT_TRUE(scanned && *scanned) << (scanned ? "no meeting" : scanned.error());
  // A missing path becomes an empty name, so it fails the comparison instead of throwing.
  EXPECT_EQ(fs::path((*scanned)->audio_path.value_or("")).filename(), kMergedWavName) << "not the microphone alone";
}

}  // namespace

// Stands outside the unnamed namespace because gtest finds PrintTo through the namespace of its
// argument, and MeetingJobOutcome belongs to hesk::meeting. Inside it, a failed comparison would
// not print the kind and text.
void PrintTo(const MeetingJobOutcome& outcome, std::ostream* out) {
  *out << outcome_kind_name(outcome.kind) << "(" << outcome.text << ")";
}

}  // namespace hesk::meeting
