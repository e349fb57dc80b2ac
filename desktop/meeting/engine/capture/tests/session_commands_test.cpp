// The session commands: the start's refusals (a Silero download that fails on an https model
// host, no speech engine, still no Silero model), voice-activity detection switched off, the
// workspace the telemetry is bound to through the fake backend service, the status events, a
// start after which no track records, and a meeting recorded onto a disk that fills up.
#include "desktop/meeting/engine/capture/session_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/meeting/engine/capture/tests/session_fixture.h"
#include "desktop/meeting/engine/models/model_downloads.h"
#include "desktop/meeting/engine/processing/retranscription_plan.h"
#include "desktop/meeting/engine/status_snapshot.h"
#include "desktop/meeting/engine/tests/small_disk.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "support/runtime/executor.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/tls_identity.h"

namespace hesk::meeting::session_command_tests {
namespace {

using namespace std::chrono_literals;
using support::log::Level;
using testing::SessionTest;
using testing::tone;

// Drives the start, stop and request-stop commands against the fixture's engine state, with real
// capture threads over fake audio devices. Each test first arranges files, settings, devices or a
// small disk, then passes a fresh set of services to a command and checks three things: the
// returned result, the engine state, and the status events. Statuses wait on the fake main thread
// until emitted() runs it, so events must be read through that helper. The backend must be set
// before commands() is called, because the services take it at that moment.
class SessionCommands : public SessionTest {
 protected:
  // Builds a new bundle on every call. The Silero hook captures the fixture, so it reads
  // download_result_ when it is called, while the main thread and event sink are handed over as
  // plain pointers into the fixture.
  SessionCommandServices commands() {
    SessionCommandServices out;
    out.session = services();
    // The hook only counts and answers; it never puts a model file in place. A successful answer
    // therefore still leaves the model missing, which is how the "no model came" case is reached.
    out.ensure_silero_vad_model = [this]() -> support::Result<void> {
      ++downloads_;
      return download_result_;
    };
    out.backend = backend_;
    out.main_thread = &main_;
    out.events = &events_;
    return out;
  }
  // Reads the file back from disk. An unreadable file and a file with no workspace both give
  // nullopt, so the expectation inside is what tells them apart.
  std::optional<std::string> bound_org(const std::string& meeting_id) {
    auto telemetry = load_telemetry_artifact(meetings() / meeting_id);
    EXPECT_TRUE(telemetry.has_value());
    return telemetry ? telemetry->origin_org_id : std::nullopt;
  }
  // Runs the pending main-thread work first, since a status still waiting there has not reached
  // events_ yet.
  std::vector<MeetingEngineStatus> emitted() {
    main_.run_pending();
    std::vector<MeetingEngineStatus> out;
    for (const auto& value : events_.payloads(kMeetingEngineStateEvent)) {
      auto status = support::json::decode<MeetingEngineStatus>(value);
      EXPECT_TRUE(status.has_value());
      // A payload that does not decode fails the test but is left out of the list, so later
      // positions shift down by one.
      if (status) out.push_back(*status);
    }
    return out;
  }

  int downloads_ = 0;
  support::Result<void> download_result_ = {};
  // Null unless a test sets it; a start with no backend still goes ahead.
  std::shared_ptr<backend_client::BackendState> backend_;
};

// Uses the real downloader over TLS instead of the counting hook, so the refusal carries an error
// that came through an actual HTTP answer.
TEST_F(SessionCommands, ASileroDownloadThatFailsOnTheModelHostRefusesTheStart) {
  std::filesystem::remove(tree_.models() / "ggml-silero-v5.1.2.bin");
  test_http::TlsIdentity tls = test_http::TlsIdentity::self_signed();
  test_http::LoopbackServer host(tls);
  host.reply("GET", "/models/ggml-silero-v5.1.2.bin", test_http::Reply::text("not here", 404));
  // The server's certificate is self-signed, so it is handed to the downloader as an extra
  // authority. Without it the handshake would fail first and the 404 would never be seen.
  const std::filesystem::path ca = tree_.root() / "ca.pem";
  std::ofstream(ca) << tls.certificate_pem;
  ModelDownloadServices download;
  download.sources = tree_.sources();
  download.settings = ModelDownloadSettings{host.url("/models"), std::string(64, 'a'), std::string(64, 'b')};
  download.env = std::make_shared<support::Env>(support::Env::hermetic());
  download.extra_ca_file = ca.string();
  download.registry = std::make_shared<ModelDownloadRegistry>();
  auto downloads = std::make_shared<ModelDownloads>(download);
  support::BlockingPool pool;

  SessionCommandServices services = commands();
  // Captures the local downloader and pool by reference; both outlive the start call below, which
  // is the only user of this hook.
  services.ensure_silero_vad_model = [&] { return downloads->ensure_silero_vad_model(pool); };
  auto refused = meeting_engine_start_session(state_, services, "m1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("404"), std::string::npos) << refused.error();
  EXPECT_FALSE(state_.active->load());
  EXPECT_EQ(state_.generation->load(), 0u) << "the engine state is unchanged";
  EXPECT_FALSE(std::filesystem::exists(meetings() / "m1"));
  // A refusal at this stage sends no status, unlike a start whose tracks fail, which does tell the
  // page.
  EXPECT_TRUE(emitted().empty());
}

// Both whisper cases expect zero downloads, which fixes the order: the tool and the model are
// checked before any Silero download is tried. The last two cases differ only in the hook's
// answer, and a failed download's text is passed on unchanged.
TEST_F(SessionCommands, EachCheckRefusesWithItsOwnSentence) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    int downloads;
  };
  const std::vector<Case> cases = {
      {"no whisper tool", [this] { std::filesystem::remove(tree_.program_folder() / "whisper-cli"); },
       std::string(kWhisperToolMissingSentence), 0},
      {"no whisper model", [this] { std::filesystem::remove(tree_.models() / std::string(testing::kCatalogModel)); },
       std::string(kWhisperModelMissingSentence), 0},
      {"download answers but no model came",
       [this] { std::filesystem::remove(tree_.models() / "ggml-silero-v5.1.2.bin"); },
       std::string(kSileroMissingSentence), 1},
      {"download fails",
       [this] {
         std::filesystem::remove(tree_.models() / "ggml-silero-v5.1.2.bin");
         download_result_ = std::unexpected(std::string("Silero VAD download failed: offline"));
       },
       "Silero VAD download failed: offline", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what the previous case removed; otherwise a missing whisper tool would go on
    // hiding every later refusal.
    tree_.install_everything();
    downloads_ = 0;
    download_result_ = {};
    c.arrange();
    auto refused = meeting_engine_start_session(state_, commands(), "m1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(downloads_, c.downloads);
    EXPECT_FALSE(state_.active->load());
    EXPECT_FALSE(session().has_value());
  }
}

// The model file is removed first, so a start that succeeds without calling the hook shows that
// the model is not needed when detection is off.
TEST_F(SessionCommands, WithVoiceActivityDetectionOffNoSileroModelIsAskedFor) {
  std::filesystem::remove(tree_.models() / "ggml-silero-v5.1.2.bin");
  tree_.store("TOLVANE_MEETING_VAD", "off");
  auto started = meeting_engine_start_session(state_, commands(), "m1");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(downloads_, 0);
  EXPECT_TRUE(started->active);
  const std::vector<MeetingEngineStatus> sent = emitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], *started);
}

TEST_F(SessionCommands, TheTelemetryIsBoundToTheActiveWorkspaceWhenThereIsOne) {
  backend_client::testing::FakeBackendProgram fake("s3cret");
  ASSERT_TRUE(fake.ok());
  struct Case {
    // Serves as trace name and meeting id, so each case writes and reads its own telemetry file.
    const char* id;
    // When false, the backend state has no address. That case still scripts a connected answer
    // with org-1, so a binding would show that the backend had been asked anyway.
    bool endpoint;
    int status;
    std::string body;
    std::optional<std::string> org;
    bool debug_line;
  };
  const std::vector<Case> cases = {
      {"no-endpoint", false, 200, R"({"connected":true,"active_org_id":"org-1"})", std::nullopt, false},
      {"bound", true, 200, R"({"connected":true,"active_org_id":" org-7 "})", "org-7", false},
      {"blank", true, 200, R"({"connected":true,"active_org_id":"   "})", std::nullopt, false},
      {"none-active", true, 200, R"({"connected":false})", std::nullopt, false},
      {"failing", true, 500, R"({"detail":"down"})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A new state for each case, so an endpoint set by an earlier one does not carry over.
    backend_ = std::make_shared<backend_client::BackendState>();
    if (c.endpoint) *backend_->endpoint.lock() = backend_client::BackendEndpoint{fake.base_url(), fake.secret()};
    fake.script_answer("GET /v1/enterprise/status", c.status, c.body);
    // The recording logger keeps lines from all cases, so the check below compares counts before
    // and after rather than expecting a total.
    const std::size_t debug_before =
        logged(Level::Debug, "[meeting_engine] no active workspace to bind to meeting telemetry");
    auto started = meeting_engine_start_session(state_, commands(), c.id);
    ASSERT_TRUE(started.has_value()) << started.error();
    // The text is passed on as the backend gave it; the telemetry file keeps it trimmed.
    EXPECT_EQ(bound_org(c.id), c.org);
    (void)meeting_engine_stop_session(state_, commands());
    EXPECT_EQ(logged(Level::Debug, "[meeting_engine] no active workspace to bind to meeting telemetry") - debug_before,
              c.debug_line ? 1u : 0u);
  }
}

TEST_F(SessionCommands, TheStopCommandAndTheRequestEachEmitTheStatusTheyEndIn) {
  ASSERT_TRUE(meeting_engine_start_session(state_, commands(), "m1").has_value());
  const MeetingEngineStatus stopped = meeting_engine_stop_session(state_, commands());
  EXPECT_FALSE(stopped.active);
  EXPECT_EQ(logged(Level::Info, "[meeting_engine] stop session (invoke)"), 1u);
  meeting_request_stop(state_, commands());
  EXPECT_EQ(logged(Level::Info, "[meeting_engine] request_stop (event)"), 1u);
  const std::vector<MeetingEngineStatus> sent = emitted();
  ASSERT_EQ(sent.size(), 3u) << "start, stop, request";
  EXPECT_EQ(sent[1], stopped);
  EXPECT_FALSE(sent[2].active);
  // A stop request with no session running still raises the generation by one and emits a status.
  EXPECT_EQ(sent[2].generation, stopped.generation + 1);
}

TEST_F(SessionCommands, AStartAfterWhichNoTrackRecordsIsRefusedAndLeavesNoMeeting) {
  struct Case {
    const char* name;
    std::function<bool()> arrange;  // false: the case cannot be set up here
    std::vector<std::string> reasons;
  };
  // Declared outside the cases because their lambdas fill it by reference and the disk must last
  // until the start has been tried.
  std::unique_ptr<testing::SmallDisk> small_disk;
  const std::vector<Case> cases = {
      {"the meetings folder is a file",
       [this] {
         // A plain file takes the folder's place, so creating anything beneath it fails with "Not
         // a directory" for both tracks.
         std::filesystem::remove_all(meetings());
         std::ofstream(meetings()) << "not a folder";
         return true;
       },
       {"microphone: failed to create mic artifact directory: Not a directory",
        "system audio: failed to create system audio artifact directory: Not a directory"}},
      {"a read-only meetings folder",
       [&] {
         small_disk = std::make_unique<testing::SmallDisk>(meetings(), 64 * 1024, true);
         return small_disk->ok();
       },
       {"Read-only file system"}},
      {"a full meetings folder",
       [&] {
         small_disk = std::make_unique<testing::SmallDisk>(meetings(), 64 * 1024);
         if (!small_disk->ok()) return false;
         // Asks for 1 MiB on a 64 KiB disk, so the ballast takes all the room and the WAV writers
         // cannot even be initialized.
         small_disk->ballast(1024 * 1024);
         return true;
       },
       {"microphone: failed to initialize mic WAV writer: No space left on device",
        "system audio: failed to initialize system WAV writer: No space left on device"}},
      {"no microphone and no system audio",
       [this] {
         audio_host_->set_default(nullptr);
         loopback_->fail(platform::fake::LoopbackCall::Endpoint, "no output device");
         return true;
       },
       {"microphone: no input device found", "no output device"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's disk goes before the folder is cleared, since a read-only one would
    // refuse the removal.
    small_disk.reset();
    std::filesystem::remove_all(meetings());
    audio_host_->set_default(mic_device_);
    loopback_->clear_failure(platform::fake::LoopbackCall::Endpoint);
    (void)emitted();
    // Cleared only after emitted() has run the pending work; otherwise a late status from the
    // previous case would land in this one.
    events_.clear();
    if (!c.arrange()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << (small_disk ? small_disk->why_not() : "") << "\n";
      // Skips this case alone. GTEST_SKIP would leave the whole test, including the one-track
      // start at its end.
      continue;
    }
    auto refused = meeting_engine_start_session(state_, commands(), "m1");
    ASSERT_FALSE(refused.has_value()) << "a session that writes nothing is no meeting";
    EXPECT_TRUE(refused.error().starts_with("The meeting cannot be recorded: ")) << refused.error();
    for (const std::string& reason : c.reasons) {
      EXPECT_NE(refused.error().find(reason), std::string::npos) << refused.error();
    }
    EXPECT_FALSE(state_.active->load());
    EXPECT_FALSE(session().has_value());
    EXPECT_FALSE(std::filesystem::is_directory(meetings() / "m1"));
    const std::vector<MeetingEngineStatus> sent = emitted();
    ASSERT_FALSE(sent.empty());
    // Only the last status is fixed; how many come before it is left open.
    EXPECT_FALSE(sent.back().active) << "the page hears that nothing records";
  }
  // One track is enough for a meeting.
  small_disk.reset();
  std::filesystem::remove_all(meetings());
  audio_host_->set_default(nullptr);
  loopback_->clear_failure(platform::fake::LoopbackCall::Endpoint);
  auto started = meeting_engine_start_session(state_, commands(), "m2");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(started->system_track_active);
  // The microphone's reason stands here without the "microphone: " prefix it has inside a refusal.
  EXPECT_EQ(started->last_error, "no input device found");
}

// The link points to an empty folder outside the meetings, and that folder must still be empty
// afterwards. Unlike the missing-model refusals, this one emits a status carrying the sentence.
TEST_F(SessionCommands, AStartIntoAPlantedLinkIsRefusedWithItsSentenceAndThePageHearsIt) {
  const std::filesystem::path outside = tree_.root() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(meetings());
  std::filesystem::create_directory_symlink(outside, meetings() / "m1");
  auto refused = meeting_engine_start_session(state_, commands(), "m1");
  ASSERT_FALSE(refused.has_value());
  const std::string sentence = "The meeting cannot be recorded: " + (meetings() / "m1").string() +
                               " is a symbolic link, and a recording is never written through one.";
  EXPECT_EQ(refused.error(), sentence);
  const std::vector<MeetingEngineStatus> sent = emitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].active);
  EXPECT_EQ(sent[0].last_error, sentence);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(queued_jobs(), 0u) << "no meeting was made to be queued";
}

TEST_F(SessionCommands, AFullDiskShowsWhileRecordingAndTheStopKeepsAndQueuesWhatReachedIt) {
  testing::SmallDisk disk(meetings(), 2 * 1024 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  // About 16 seconds of the two tracks fit beside it.
  const std::filesystem::path ballast = disk.ballast(1024 * 1024);
  auto started = meeting_engine_start_session(state_, commands(), "full");
  ASSERT_TRUE(started.has_value()) << started.error();

  play_mic(tone(440, 16000));
  play_system(tone(1000, 16000));
  // The counters move while it records.
  ASSERT_TRUE(testing::wait_real([&] {
    const MeetingEngineStatus now = meeting_engine_status(state_);
    return now.mic_samples_written == 16000 && now.system_samples_written == 16000;
  }));
  EXPECT_TRUE(meeting_engine_status(state_).capture_running);
  // Forty more seconds need 2,560,000 bytes, more than twice the free room, so both tracks are
  // sure to hit the limit.
  for (int second = 0; second < 40; ++second) {
    play_mic(tone(440, 16000));
    play_system(tone(1000, 16000));
  }
  ASSERT_TRUE(testing::wait_real([&] {
    const MeetingEngineStatus now = meeting_engine_status(state_);
    return now.last_error && now.system_capture_error;
  }));
  const MeetingEngineStatus during = meeting_engine_status(state_);
  EXPECT_TRUE(during.active);
  EXPECT_FALSE(during.capture_running) << "nothing reaches the disk any more";
  EXPECT_EQ(during.last_error, "failed to write mic sample: No space left on device");
  EXPECT_EQ(during.system_capture_error, "failed to write system sample: No space left on device");
  EXPECT_EQ(during.last_gate_reason, "mic_capture_error");
  EXPECT_EQ(during.system_capture_status, "unavailable");
  EXPECT_GT(during.mic_samples_written, 16000u);
  EXPECT_GT(during.mic_dropped_chunks + during.system_dropped_chunks, 0u);
  // The page is told at once, not only when it next asks.
  const std::vector<MeetingEngineStatus> sent = emitted();
  // Searches all statuses, because the start's own status is in the list too and the position of
  // the failing one is not fixed.
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const MeetingEngineStatus& status) {
    return status.active && status.last_error.value_or("").find("No space left") != std::string::npos;
  }));
  // The page asking for the same meeting again gets its status; the meeting goes on.
  auto again_started = meeting_engine_start_session(state_, commands(), "full");
  ASSERT_TRUE(again_started.has_value()) << again_started.error();
  EXPECT_TRUE(again_started->active);
  // An unchanged generation shows that no new session replaced the running one.
  EXPECT_EQ(again_started->generation, during.generation);

  // The session clock is manual, so the 41 seconds of audio played above took no time on it until
  // this step.
  clock_->advance(std::chrono::seconds(45));
  const MeetingEngineStatus stopped = meeting_engine_stop_session(state_, commands());
  EXPECT_FALSE(stopped.active);
  EXPECT_EQ(stopped.last_error, during.last_error) << "the cause stays shown after the stop";
  EXPECT_EQ(stopped.system_capture_error, during.system_capture_error);
  const std::filesystem::path dir = meetings() / "full";
  for (const auto& [name, samples] :
       {std::pair{"mic.wav", stopped.mic_samples_written}, std::pair{"system.wav", stopped.system_samples_written}}) {
    SCOPED_TRACE(name);
    const std::uintmax_t size = std::filesystem::file_size(dir / name);
    EXPECT_GT(samples, 16000u);
    // A 44-byte WAV header comes before 2-byte samples: a file of 32044 bytes holds (32044 - 44) /
    // 2 = 16000. Samples that failed to reach the disk must not be in the counter.
    EXPECT_EQ(samples, (size - 44) / 2) << "what reached the disk is what counts";
    EXPECT_EQ(testing::read_track_samples(dir / name).size(), samples) << "the header matches the file";
  }
  // No room for the mix, so the microphone track alone is queued.
  EXPECT_EQ(stopped.merge_status, "failed");
  // A failed mix does not lose the meeting; it is still queued, once.
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"full"});

  // With room again, a re-transcription takes both tracks as they were kept (the job's own run
  // on a full disk, and after it, is the job tests').
  std::filesystem::remove(ballast);
  auto again = retranscribe_meeting(dir, false);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Equal counts show that the tracks cut short by the full disk are read whole, with nothing
  // dropped or added.
  EXPECT_EQ(again->mic_track.samples_written, stopped.mic_samples_written);
  ASSERT_TRUE(again->system_track.has_value());
  EXPECT_EQ(again->system_track->samples_written, stopped.system_samples_written);
}

}  // namespace
}  // namespace hesk::meeting::session_command_tests
