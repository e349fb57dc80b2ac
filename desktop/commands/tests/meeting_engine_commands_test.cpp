// The meeting engine commands through the real dispatcher: a start refused with the sentence of
// the check that failed (and nothing left running), the stop that ends it and tells every window;
// the microphone mute of a live capture; where a meeting stands in processing, as one table of
// the stage rules over the state file, the queue, the cancel requests, the job status and the
// folder's files; and the new pass, refused in order of its checks before it queues a job.
#include "desktop/commands/meeting/meeting_engine_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/paths/app_paths.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/meeting/engine/meeting_processing.h"
#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "support/fs/atomic_write.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using support::json::Object;
using support::json::Value;

// Calls the meeting commands by name through the installed dispatcher, with the fixture's engine
// state shared between the commands and the tests. A test sets up a situation by writing files
// into a meeting's folder and by setting the engine's flags, queue and job status directly, then
// uses `call` and compares the answer. Events are read from what the shell emitted, after the fake
// main thread has run its pending work. The model download fails by design and the job worker is
// only noted down, so a queued job can be inspected without being processed.
class SessionDispatch : public shell::testing::ShellStateTest {
 protected:
  // The folders and settings come first, then the services built on them, and install comes last,
  // when both states it may look up are managed. `engine` goes to the managed states and to the
  // services as the same object, so what a test stores in it is what a command reads.
  SessionDispatch() {
    env.set("HOME", (temp.path() / "home").string());
    std::filesystem::create_directories(core::app_data_dir(*folders));
    // Points the meeting settings at this test's folders and environment. The destructor resets
    // them, so a value one test changes, such as TOLVANE_MEETING_VAD, is not left behind for the
    // next.
    meeting::reset_meeting_settings_for_tests({folders, env, nullptr});
    fx.states->manage(engine);
    meeting::MeetingProcessingServices parts;
    parts.state = engine;
    parts.commands.session.folders = folders;
    parts.commands.session.clock = fx.clock;
    parts.commands.session.asr.folders = folders;
    parts.commands.session.asr.env = env;
    // Stands in for the download and fails with a fixed sentence, so no test touches the network
    // and the start command's first refusal can be compared word for word.
    parts.commands.ensure_silero_vad_model = [] {
      return support::Result<void>(std::unexpected(std::string("Silero VAD download failed: offline")));
    };
    // The worker is started but never runs, so a queued job stays where the command put it.
    parts.commands.session.job_worker.spawn = [this](std::string name, std::function<void()>) {
      // Success is reported although the function passed in is dropped, so the command carries on
      // as if a worker were running. The recorded names let tests count the starts.
      workers_started.push_back(std::move(name));
      return support::Result<void>();
    };
    // These two are plain pointers into the inherited `fx`, which outlives this class's own
    // members, `meetings` among them.
    parts.commands.main_thread = &fx.shell->main_thread();
    parts.commands.events = &fx.app.events();
    meetings = std::make_shared<meeting::EngineMeetingProcessing>(std::move(parts));
    fx.states->manage(meetings);
    install(fx.app, CommandServices{folders, env, std::make_shared<platform::FakeUriOpener>()});
  }
  // The command handler is cleared first so that the shell lets go of the dispatcher and the
  // services behind it before the settings they use are reset.
  ~SessionDispatch() override {
    fx.shell->set_command_handler({});
    meeting::reset_meeting_settings_for_tests({});
  }

  // Waits for the answer up to a fixed bound. If none comes, the EXPECT records it and the caller
  // gets a rejected "no answer", so its own comparisons fail too instead of reading an empty
  // optional.
  CommandAnswer call(std::string_view name, Value payload = Value(Object{})) {
    auto answer = fx.shell->invoke("main", name, std::move(payload))->wait(shell::testing::kRealBound);
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{true, Value("no answer")});
  }
  // Counts since the start of the test, not since the last call. Pending main-thread work has to
  // run first, or an event just sent by a command would not be among the emitted ones yet.
  std::size_t state_events() {
    fx.shell->fake_main_thread().run_pending();
    std::size_t n = 0;
    for (const auto& event : fx.shell->emitted()) n += event.name == "meeting-engine-state";
    return n;
  }

  // In the order they were emitted, so back() is the newest. Like state_events, it first runs the
  // main thread's pending work.
  std::vector<Value> state_event_payloads() {
    fx.shell->fake_main_thread().run_pending();
    std::vector<Value> out;
    for (const auto& event : fx.shell->emitted()) {
      if (event.name == "meeting-engine-state") out.push_back(event.payload);
    }
    return out;
  }

  // Creates the folder as well as naming it. Some tests call it for that effect alone, to give a
  // meeting a folder with nothing in it.
  std::filesystem::path meeting_folder(const std::string& id) const {
    const std::filesystem::path folder = meeting::meetings_dir(*folders) / id;
    std::filesystem::create_directories(folder);
    return folder;
  }
  // A failed ASSERT here returns from this helper only; the test is marked as failed but goes on.
  static void write_text(const std::filesystem::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text).has_value()) << path;
  }
  // The waiting jobs, front first. The running job is held in a separate field and is not among
  // them.
  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    for (const auto& job : meeting::lock_or_recover(engine->job_queue->state)->jobs) ids.push_back(job.meeting_id);
    return ids;
  }

  // Filled by the spawn function in the constructor, one name for each worker a command starts.
  std::vector<std::string> workers_started;
  support::Env env = support::Env::hermetic();
  // Starts idle: not active, not muted, generation 0. Several tests compare against those values.
  std::shared_ptr<meeting::MeetingEngineState> engine = std::make_shared<meeting::MeetingEngineState>();
  std::shared_ptr<meeting::EngineMeetingProcessing> meetings;
};

// Walks through the start's checks by removing one obstacle at a time. With voice detection on,
// the model is wanted first; with it off, the start gets as far as the missing tool.
TEST_F(SessionDispatch, ARefusedStartRejectsWithTheSentenceAndStartsNothing) {
  // No Silero model and a download that fails.
  EXPECT_EQ(call("meeting_engine_start_session", Value(Object{{"meetingId", "m1"}})),
            (CommandAnswer{true, Value("Silero VAD download failed: offline")}));
  // Voice-activity detection off: the missing whisper tool is next.
  ASSERT_TRUE(meeting::update_meeting_setting("TOLVANE_MEETING_VAD", "off").has_value());
  // A null id is accepted as no id and reaches the body, unlike the number 7 below, which the
  // dispatcher turns away.
  EXPECT_EQ(call("meeting_engine_start_session", Value(Object{{"meetingId", Value()}})),
            (CommandAnswer{true, Value(std::string(meeting::kWhisperToolMissingSentence))}));
  // After both refusals nothing has moved: no capture is active, the generation is still 0 and no
  // window was told anything.
  EXPECT_FALSE(engine->active->load());
  EXPECT_EQ(engine->generation->load(), 0u);
  EXPECT_EQ(state_events(), 0u);
  // A mistyped id is the dispatcher's refusal, before the body.
  EXPECT_TRUE(call("meeting_engine_start_session", Value(Object{{"meetingId", 7}})).rejected);
}

// No session was started, yet the stop is not refused: it takes the generation from 0 to 1 and
// sends one event.
TEST_F(SessionDispatch, TheStopAnswersTheStatusItEndsInAndTellsTheWindows) {
  const CommandAnswer stopped = call("meeting_engine_stop_session");
  ASSERT_FALSE(stopped.rejected) << stopped.value.dump();
  EXPECT_EQ(stopped.value["active"], Value(false));
  EXPECT_EQ(stopped.value["generation"], Value(1));
  EXPECT_EQ(state_events(), 1u);
}

// Idle, the command still answers and still sends its event, but neither the flag nor the
// generation changes. This is what tells a window that asked that nothing was muted.
TEST_F(SessionDispatch, MuteFlipsOnlyWhileACaptureIsLiveAndCountsEachFlip) {
  CommandAnswer idle = call("meeting_engine_toggle_mute");
  ASSERT_FALSE(idle.rejected) << idle.value.dump();
  EXPECT_EQ(idle.value["muted"], Value(false));
  EXPECT_FALSE(engine->muted->load());
  EXPECT_EQ(engine->generation->load(), 0u);
  EXPECT_EQ(state_event_payloads(), std::vector<Value>{idle.value});

  // The flag alone makes the capture count as live for the mute; no session has been started
  // behind it.
  engine->active->store(true);
  // Starting from unmuted, three calls give true, false, true, and the generation goes 0, 1, 2, 3.
  // Each answer must also be the payload of the newest event.
  for (bool muted : {true, false, true}) {
    const std::uint64_t before = engine->generation->load();
    CommandAnswer flipped = call("meeting_engine_toggle_mute");
    ASSERT_FALSE(flipped.rejected) << flipped.value.dump();
    EXPECT_EQ(engine->muted->load(), muted);
    EXPECT_EQ(flipped.value["muted"], Value(muted));
    EXPECT_EQ(engine->generation->load(), before + 1);
    EXPECT_EQ(state_event_payloads().back(), flipped.value);
  }
  // There is no real capture to end, so the flag is simply put back.
  engine->active->store(false);
}

// The whole reply for `id`, from the values of a meeting nobody has processed, with `changes`.
Value processing_status_json(const std::string& id, const Object& changes = {}) {
  // The keys are appended in the order the reply has them, because the result is compared as text.
  // A key added to the reply needs its place here, not just a value.
  Object out;
  out.append_unchecked("meeting_id", Value(id));
  out.append_unchecked("phase", Value("unknown"));
  out.append_unchecked("stage", Value("unknown"));
  for (const char* flag : {"running", "queued", "cancelling", "can_cancel", "can_retry"}) {
    out.append_unchecked(flag, Value(false));
  }
  out.append_unchecked("error", Value());
  out.append_unchecked("progress", Value());
  for (const char* flag : {"has_transcript", "has_intelligence", "summary_failed"})
    out.append_unchecked(flag, Value(false));
  out.append_unchecked("updated_at_ms", Value(0));
  // Replaces values under keys that are already there, so they keep their places. A case may
  // therefore list its changes in any order: one names summary_failed before has_transcript,
  // though the reply has them the other way round.
  for (const auto& [key, value] : changes) out.insert_or_assign(key, value);
  return Value(std::move(out));
}

// Each case gives one meeting its files, queue and job status and compares the whole reply. For
// the stage, a cancel request on a running or queued meeting comes first, then "queued", then the
// running job's status text, and last the phase from the state file. A cancel for a meeting that
// is neither running nor queued sets the flag but leaves the stage, as m5 shows: cancelling is
// true, the stage stays "failed".
TEST_F(SessionDispatch, ProcessingStatusFollowsTheStageRules) {
  // Set on the job in every case but expected in the reply only where the stage is "transcribing",
  // so the other cases also check that it is left out.
  const meeting::TranscriptionProgress progress{"transcribing", "Transcribing 2/5", "mic", 2, 5};
  // The same values in the reply's key order, which differs from the order of the struct's fields
  // above and counts in the text comparison.
  const Value progress_json = Value(
      Object{{"stage", "transcribing"}, {"current", 2}, {"total", 5}, {"label", "Transcribing 2/5"}, {"track", "mic"}});
  // Its presence is what sets has_transcript: the file is written with just "{}".
  const std::string transcript = "meeting.transcript.final.json";
  // One meeting's situation and the reply it must give. `id` and `folder` differ only in the
  // untrimmed case, where " u1 " has to find the folder "u1".
  struct Case {
    const char* name;
    std::string id;      // the argument
    std::string folder;  // the meeting folder's name
    // Without a value no state file is written, and the phase is then "unknown".
    std::optional<std::string> state_file;
    std::vector<std::string> files;
    // The id of the job being worked on. When it is another meeting's, as in m2 and m5, the job
    // status must not show in this reply.
    std::optional<std::string> running;
    std::vector<std::string> pending;
    std::vector<std::string> cancels;
    // The text of the running job. An empty one reads as "transcribing", "diarizing" as
    // "summarizing", and "cleaning" and "merging" stand as they are.
    std::string job_status;
    // Only what differs from the untouched meeting of processing_status_json. A flag that is not
    // named is expected to be false.
    Object expected;
  };
  // can_retry needs an audio file, a meeting neither running nor queued, and a phase other than
  // "transcribed": r1 with only system.wav may retry, r4 with no audio may not, nor may r2.
  // can_cancel is true while a meeting runs or waits and no cancel is pending. summary_failed
  // needs the phase "transcribed", the word "summary" in the error in any case, and no
  // meeting.ai.json: s2 lacks the word and s3 has the file. A queued meeting hides the error in
  // its state file, so the "stale" of m2 does not show.
  const std::vector<Case> cases = {
      {"no state file", "m1", "m1", std::nullopt, {"mic.wav"}, std::nullopt, {}, {}, "idle", {{"can_retry", true}}},
      {"queued",
       "m2",
       "m2",
       R"({"phase":"transcribing","updated_at_ms":7,"error":"stale"})",
       {"mic.wav"},
       "other",
       {"other2", "m2"},
       {},
       "running",
       {{"phase", "transcribing"},
        {"stage", "queued"},
        {"running", true},
        {"queued", true},
        {"can_cancel", true},
        {"updated_at_ms", 7}}},
      {"queued and cancelling",
       "m3",
       "m3",
       std::nullopt,
       {},
       std::nullopt,
       {"m3"},
       {"m3"},
       "idle",
       {{"stage", "cancelling"}, {"running", true}, {"queued", true}, {"cancelling", true}}},
      {"running and cancelling",
       "m4",
       "m4",
       std::nullopt,
       {},
       "m4",
       {},
       {"m4"},
       "running",
       {{"stage", "cancelling"}, {"running", true}, {"cancelling", true}}},
      {"a cancel for a meeting neither running nor queued",
       "m5",
       "m5",
       R"({"phase":"failed","updated_at_ms":9,"error":"boom"})",
       {"mic.wav"},
       "other",
       {},
       {"m5"},
       "running",
       {{"phase", "failed"},
        {"stage", "failed"},
        {"cancelling", true},
        {"can_retry", true},
        {"error", "boom"},
        {"updated_at_ms", 9}}},
      // Also waiting in the queue: the running job is not looked for there.
      {"running with an empty status text",
       "m6",
       "m6",
       std::nullopt,
       {},
       "m6",
       {"m6"},
       {},
       "",
       {{"stage", "transcribing"}, {"running", true}, {"can_cancel", true}, {"progress", progress_json}}},
      {"running, diarizing",
       "m7",
       "m7",
       std::nullopt,
       {},
       "m7",
       {},
       {},
       "diarizing",
       {{"stage", "summarizing"}, {"running", true}, {"can_cancel", true}}},
      {"running, cleaning",
       "m8",
       "m8",
       std::nullopt,
       {},
       "m8",
       {},
       {},
       "cleaning",
       {{"stage", "cleaning"}, {"running", true}, {"can_cancel", true}}},
      {"running, another text",
       "m9",
       "m9",
       std::nullopt,
       {},
       "m9",
       {},
       {},
       "merging",
       {{"stage", "merging"}, {"running", true}, {"can_cancel", true}}},
      {"summary failure in mixed case",
       "s1",
       "s1",
       R"({"phase":"transcribed","updated_at_ms":3,"error":"LLM SuMmArY timed out"})",
       {"mic.wav", transcript},
       std::nullopt,
       {},
       {},
       "idle",
       {{"phase", "transcribed"},
        {"stage", "summary_failed"},
        {"summary_failed", true},
        {"has_transcript", true},
        {"error", "LLM SuMmArY timed out"},
        {"updated_at_ms", 3}}},
      {"an error without the word",
       "s2",
       "s2",
       R"({"phase":"transcribed","updated_at_ms":3,"error":"network down"})",
       {"mic.wav", transcript},
       std::nullopt,
       {},
       {},
       "idle",
       {{"phase", "transcribed"},
        {"stage", "transcribed"},
        {"has_transcript", true},
        {"error", "network down"},
        {"updated_at_ms", 3}}},
      {"a summary failure with the intelligence there",
       "s3",
       "s3",
       R"({"phase":"transcribed","updated_at_ms":3,"error":"summary failed"})",
       {transcript, "meeting.ai.json"},
       std::nullopt,
       {},
       {},
       "idle",
       {{"phase", "transcribed"},
        {"stage", "transcribed"},
        {"has_transcript", true},
        {"has_intelligence", true},
        {"error", "summary failed"},
        {"updated_at_ms", 3}}},
      {"a failed meeting with only system.wav",
       "r1",
       "r1",
       R"({"phase":"failed","updated_at_ms":4})",
       {"system.wav"},
       std::nullopt,
       {},
       {},
       "idle",
       {{"phase", "failed"}, {"stage", "failed"}, {"can_retry", true}, {"updated_at_ms", 4}}},
      {"transcribed without a transcript",
       "r2",
       "r2",
       R"({"phase":"transcribed","updated_at_ms":4})",
       {"mic.wav"},
       std::nullopt,
       {},
       {},
       "idle",
       {{"phase", "transcribed"}, {"stage", "transcribed"}, {"updated_at_ms", 4}}},
      {"a cancelled meeting with a transcript",
       "r3",
       "r3",
       R"({"phase":"cancelled","updated_at_ms":4})",
       {"meeting.merged.wav", transcript},
       std::nullopt,
       {},
       {},
       "idle",
       {{"phase", "cancelled"},
        {"stage", "cancelled"},
        {"can_retry", true},
        {"has_transcript", true},
        {"updated_at_ms", 4}}},
      {"no audio to retry",
       "r4",
       "r4",
       R"({"phase":"failed","updated_at_ms":4})",
       {},
       std::nullopt,
       {},
       {},
       "idle",
       {{"phase", "failed"}, {"stage", "failed"}, {"updated_at_ms", 4}}},
      // Trimmed as every meeting command trims it: the folder, the queue and the reply all take
      // the meeting's own id.
      {"an untrimmed id",
       " u1 ",
       "u1",
       R"({"phase":"transcribed","updated_at_ms":5})",
       {"mic.wav"},
       "u1",
       {"u1"},
       {"u1"},
       "running",
       {{"meeting_id", "u1"},
        {"phase", "transcribed"},
        {"stage", "cancelling"},
        {"running", true},
        {"cancelling", true},
        {"updated_at_ms", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has an id of its own, so files left by earlier cases do not reach later ones.
    const std::filesystem::path folder = meeting_folder(c.folder);
    if (c.state_file) write_text(folder / "meeting.state.json", *c.state_file);
    for (const std::string& file : c.files) write_text(folder / file, "{}");
    {
      // The engine is shared by all cases, so the running job, the waiting jobs and the cancels
      // are each replaced in full. The braces release the lock before the call, which reads the
      // same queue while this thread waits for it.
      auto queue = meeting::lock_or_recover(engine->job_queue->state);
      queue->running = c.running;
      queue->jobs.clear();
      // The jobs carry no request, which is enough here: the status finds a waiting meeting by its
      // id.
      for (const std::string& id : c.pending) queue->jobs.push_back(meeting::TranscriptionJob{id, nullptr, 0, 0});
      queue->cancel_requests = std::set<std::string>(c.cancels.begin(), c.cancels.end());
    }
    {
      // Set whether or not a job runs, so the idle cases also show that a leftover progress is not
      // reported.
      auto job = meeting::lock_or_recover(*engine->transcription);
      job->status = c.job_status;
      job->progress = progress;
    }
    const CommandAnswer answer = call("meeting_engine_get_processing_status", Value(Object{{"meetingId", c.id}}));
    EXPECT_FALSE(answer.rejected);
    // As text, so the fields' order counts too.
    EXPECT_EQ(answer.value.dump(), processing_status_json(c.id, c.expected).dump());
  }
  // An id that would climb out of the meetings folder is refused, even though a meeting "m1"
  // exists by now.
  EXPECT_EQ(call("meeting_engine_get_processing_status", Value(Object{{"meetingId", "../m1"}})),
            rejection("invalid meeting id"));
  // Asking for the status tells the windows nothing, however many times it is asked.
  EXPECT_EQ(state_events(), 0u);
}

// A full disk: the job gave up, but neither "transcribing" nor "failed" could reach the state
// file. The status says what happened until the meeting is queued again.
TEST_F(SessionDispatch, AFailureTheStateFileCouldNotTakeIsShownFromTheQueue) {
  const std::filesystem::path folder = meeting_folder("full");
  // A real track, not a stub, because the retranscribe further down reads the audio before it
  // queues anything.
  meeting::testing::write_track(folder / "mic.wav", meeting::testing::constant_samples(32'000, 3000));
  write_text(folder / "meeting.state.json", R"({"phase":"recording","updated_at_ms":3})");
  const std::string error = "failed to write conditioned ASR WAV: No space left on device";
  // Put in by hand, as no worker runs here. Entries are kept by meeting id, apart from the waiting
  // jobs.
  meeting::lock_or_recover(engine->job_queue->state)->failures["full"] = error;
  const Value failed = call("meeting_engine_get_processing_status", Value(Object{{"meetingId", "full"}})).value;
  // The file still says "recording", so the phase and the error can only have come from the
  // queue's entry. The retry is offered because mic.wav is there.
  EXPECT_EQ(failed["phase"], Value("failed"));
  EXPECT_EQ(failed["stage"], Value("failed"));
  EXPECT_EQ(failed["error"], Value(error));
  EXPECT_EQ(failed["running"], Value(false));
  EXPECT_EQ(failed["can_retry"], Value(true));

  // A state file that did settle is believed; a queued meeting is no longer failed.
  write_text(folder / "meeting.state.json", R"({"phase":"transcribed","updated_at_ms":4})");
  // The failure is still recorded at this point, but a file that says "transcribed" wins over it.
  EXPECT_EQ(call("meeting_engine_get_processing_status", Value(Object{{"meetingId", "full"}})).value["phase"],
            Value("transcribed"));
  write_text(folder / "meeting.state.json", R"({"phase":"recording","updated_at_ms":3})");
  // The file is back at "recording", the state in which the failure was shown above, so the change
  // in the next answer comes from queuing the meeting.
  ASSERT_FALSE(call("meeting_engine_retranscribe", Value(Object{{"meetingId", "full"}})).rejected);
  const Value queued = call("meeting_engine_get_processing_status", Value(Object{{"meetingId", "full"}})).value;
  EXPECT_EQ(queued["phase"], Value("recording"));
  EXPECT_EQ(queued["error"], Value());
}

TEST_F(SessionDispatch, AStateFileThatCannotBeReadIsShownAsTheStatusError) {
  const std::filesystem::path folder = meeting_folder("odd");
  meeting::testing::write_track(folder / "mic.wav", meeting::testing::constant_samples(16'000, 3000));
  // A directory under the state file's name makes the read fail whatever rights the test runs
  // with, which taking away permissions would not do for a privileged user.
  std::filesystem::create_directories(folder / "meeting.state.json");
  const Value status = call("meeting_engine_get_processing_status", Value(Object{{"meetingId", "odd"}})).value;
  // A read error leaves the phase as it is for a meeting without a state file; only the error text
  // tells the two apart.
  EXPECT_EQ(status["phase"], Value("unknown"));
  EXPECT_EQ(status["error"], Value("failed to read meeting state: Is a directory"));

  // A file that does not decode is no state either, and says so.
  std::filesystem::remove(folder / "meeting.state.json");
  write_text(folder / "meeting.state.json", "{{{");
  const Value garbled = call("meeting_engine_get_processing_status", Value(Object{{"meetingId", "odd"}})).value;
  EXPECT_EQ(garbled["phase"], Value("unknown"));
  // Only the start is compared, since what follows it may depend on the text that failed to
  // decode.
  EXPECT_TRUE(garbled["error"].as_string().value_or("").starts_with(meeting::kUndecodableStateError)) << garbled.dump();

  // No state file at all is still the plain case: nothing to say.
  std::filesystem::remove(folder / "meeting.state.json");
  EXPECT_EQ(call("meeting_engine_get_processing_status", Value(Object{{"meetingId", "odd"}})).value["error"], Value());
}

// Each refusal is set up so that every later check would refuse too: the first in order answers.
TEST_F(SessionDispatch, RetranscribeRefusesInOrderAndQueuesNothing) {
  // This meeting is neither running nor queued and has its folder, so it passes the earlier checks
  // and is stopped by its track alone.
  const std::filesystem::path silent = meeting_folder("silent");
  // Nine bytes, fewer than the twelve of a RIFF header, which is why the refusal says the file
  // ends inside it.
  write_text(silent / "mic.wav", "not audio");
  {
    auto queue = meeting::lock_or_recover(engine->job_queue->state);
    // "absent" waits in the queue but has no folder, so its refusal shows that the folder is
    // looked for before the queue. "busy" and "waiting" get empty folders, so theirs show that the
    // queue is looked at before any audio is read.
    queue->running = "busy";
    queue->jobs.push_back(meeting::TranscriptionJob{"absent", nullptr, 0, 0});
    queue->jobs.push_back(meeting::TranscriptionJob{"waiting", nullptr, 0, 0});
  }
  meeting_folder("busy");
  meeting_folder("waiting");
  struct Case {
    const char* name;
    bool live;
    std::string id;
    std::string text;
  };
  // The first two cases use the same bad id: with a live capture the answer is about the capture,
  // and without one it is about the id.
  const std::vector<Case> cases = {
      {"live capture", true, "../absent", "Stop the live meeting before re-transcribing."},
      {"invalid id", false, "../absent", "invalid meeting id"},
      {"no folder", false, "absent", "This meeting has no local audio to re-transcribe."},
      {"already running", false, "busy", "This meeting is already being processed; please wait."},
      {"already queued", false, "waiting", "This meeting is already being processed; please wait."},
      {"an unreadable track", false, "silent",
       "cannot re-transcribe: mic.wav could not be read: the file ends inside its RIFF header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so only the first runs with a live capture.
    engine->active->store(c.live);
    EXPECT_EQ(call("meeting_engine_retranscribe", Value(Object{{"meetingId", c.id}})), rejection(c.text));
  }
  engine->active->store(false);
  // The two jobs are the ones put there above, in the same order: no refusal added, removed or
  // moved one.
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"absent", "waiting"}));
  EXPECT_TRUE(workers_started.empty());
  EXPECT_EQ(state_events(), 0u);
}

// A meeting whose only recording is the system track is transcribed again from it, as the
// processing status offered once it had failed.
TEST_F(SessionDispatch, RetranscribeQueuesAFreshPassAndTellsTheWindows) {
  // One meeting has only a microphone track and the other only a system track, so the sources of
  // each job show which file was picked.
  const std::filesystem::path mic_meeting = meeting_folder("with-mic");
  meeting::testing::write_track(mic_meeting / "mic.wav", meeting::testing::constant_samples(32'000, 3000));
  const std::filesystem::path system_meeting = meeting_folder("system-only");
  meeting::testing::write_track(system_meeting / "system.wav", meeting::testing::constant_samples(32'000, 3000));
  write_text(system_meeting / "meeting.state.json", R"({"phase":"failed","updated_at_ms":4})");
  // Asked before queuing, so the offer to retry and the command that acts on it are checked
  // against the same folder.
  EXPECT_EQ(
      call("meeting_engine_get_processing_status", Value(Object{{"meetingId", "system-only"}})).value["can_retry"],
      Value(true));

  for (const char* id : {"with-mic", "system-only"}) {
    SCOPED_TRACE(id);
    const CommandAnswer queued = call("meeting_engine_retranscribe", Value(Object{{"meetingId", id}}));
    ASSERT_FALSE(queued.rejected) << queued.value.dump();
    // The windows get the same status the caller does, and it must be the newest event after each
    // call.
    EXPECT_EQ(state_event_payloads().back(), queued.value);
  }
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"with-mic", "system-only"}));
  {
    auto queue = meeting::lock_or_recover(engine->job_queue->state);
    // Jobs are added at the back, so the front is "with-mic". Each request lists just the track
    // its folder holds.
    EXPECT_EQ(queue->jobs.front().request->source_wavs, std::vector<std::filesystem::path>{mic_meeting / "mic.wav"});
    EXPECT_EQ(queue->jobs.back().request->source_wavs,
              std::vector<std::filesystem::path>{system_meeting / "system.wav"});
    for (const auto& job : queue->jobs) EXPECT_FALSE(job.request->allow_live_reuse);
  }
  // Two jobs but one start: the second call finds the worker already started and only adds to the
  // queue.
  EXPECT_EQ(workers_started, std::vector<std::string>{"meeting-job-worker"});
  // One event for each queued meeting, counted before the refused call below.
  EXPECT_EQ(state_event_payloads().size(), 2u);
  // Queued now, it is not taken a second time.
  EXPECT_EQ(call("meeting_engine_retranscribe", Value(Object{{"meetingId", "with-mic"}})),
            rejection("This meeting is already being processed; please wait."));
}

}  // namespace
}  // namespace hesk::commands
