// A meeting from start to minutes, as the pages drive it: the program's meeting engine (its
// session, live transcript and job worker) behind the real dispatcher and the headless shell's
// bridge, recording from a private PulseAudio server (a tone source as the microphone, a sine
// into the null output as the system audio), transcribing through a whisper tool and asking the
// fake language-model server for the clean-up and the minutes. Once over the fake whisper tool,
// once over this tree's whisper-cli with a tiny fixed-seed model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/app/meeting_wiring.h"
#include "desktop/bridge/headless/headless_shell.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "desktop/commands/install.h"
#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/engine/processing/tests/job_test_fixtures.h"
#include "desktop/meeting/engine/processing/tests/tiny_word_model.h"
#include "desktop/meeting/engine/tests/track_checks.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "desktop/shell/state/shell_environment.h"
#include "platform/audio/linux/pulse_audio.h"
#include "platform/audio/linux/pulse_loopback.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "support/base/spawn_thread.h"
#include "support/fs/atomic_write.h"
#include "support/process/child.h"
#include "testing/pulse/pulse_server.h"
#include "testing/system_parts/skip.h"
#include "testing/whisper_models/legacy_writer.h"

namespace hesk::config {
AssetTable app_fixture_assets();
}  // namespace hesk::config

namespace hesk::app {
namespace {

namespace fs = std::filesystem;
using support::json::Object;
using support::json::Value;
using test_llm::completion;
using test_llm::Route;

// The failure guard on every real wait; never reached when the road works.
// Wide enough for the sanitizer build on a busy machine, where the tool decodes about ten times
// slower, and still under the test runner's own limit.
constexpr auto kRealGuard = std::chrono::seconds(280);
// Three seconds of 16-bit samples behind the header.
constexpr std::uintmax_t kEnoughTrackBytes = meeting::kTrackWavHeaderBytes + 3 * 16000 * 2;
constexpr std::string_view kMeetingId = "road-meeting";
constexpr std::string_view kSpokenLine = "hello from the meeting road";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

class MeetingRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test_pulse::PulseServer::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path() / "data";
    folders->profile_folder = data.path() / "data";
    folders->executable_file = data.path() / "app" / "hesk_desktop";
    fs::create_directories(core::app_data_dir(*folders));
    meeting::reset_meeting_settings_for_tests({folders, support::Env::hermetic(), nullptr});
    store("TOLVANE_MEETING_VAD", "off");
    store("TOLVANE_MEETING_LANG_AUTODETECT", "0");
    store("TOLVANE_MEETING_LIVE_TRANSCRIPT_STEP_SECS", "3");
    store("TOLVANE_MEETING_LIVE_TRANSCRIPT_MIN_SECS", "1");

    test_pulse::PulseServerOptions options;
    options.sources = {test_pulse::TestSource{"tone_mic", "Test Tone Microphone", meeting::testing::kMicHz}};
    options.output_tone_hz = meeting::testing::kSystemHz;
    auto started = test_pulse::PulseServer::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    pulse = std::move(*started);

    provider.provider.answer(Route::cleanup, completion(kSpokenLine));
    provider.provider.answer(Route::minutes, completion(meeting::testing::kMinutesReply));
    provider.provider.answer(Route::minutes_verify, completion(meeting::testing::kMinutesReply));
  }

  void TearDown() override {
    if (meetings) {
      meetings->signal_job_worker_shutdown();
      EXPECT_TRUE(meetings->wait_processing_stopped(support::real_clock()->now() + kRealGuard));
    }
    if (shell) shell->set_command_handler({});
    ::unsetenv("TOLVANE_FAKE_WHISPER_SCRIPT");
    ::unsetenv("TOLVANE_WHISPER_CPP_BIN");
    meeting::reset_meeting_settings_for_tests({});
  }

  void store(std::string_view knob, std::string_view value) {
    auto stored = meeting::update_meeting_setting(knob, value);
    ASSERT_TRUE(stored.has_value()) << knob << ": " << stored.error();
  }
  fs::path models_dir() const { return core::app_data_dir(*folders) / "models"; }
  fs::path meeting_dir() const { return meeting::meetings_dir(*folders) / std::string(kMeetingId); }

  // The fake whisper tool answers every call, live windows and tracks alike, with one line.
  void use_fake_whisper() {
    const fs::path answer = data.path() / "answer.json";
    const std::string text(kSpokenLine);
    ASSERT_TRUE(support::write_file_atomic(answer, R"({"transcription":[{"offsets":{"from":0,"to":2000},"text":")" +
                                                       text + R"(","tokens":[{"text":")" + text +
                                                       R"(","p":0.95,"offsets":{"from":0,"to":2000}}]}]})")
                    .has_value());
    const fs::path answer_text = data.path() / "answer.txt";
    ASSERT_TRUE(support::write_file_atomic(answer_text, text + "\n").has_value());
    const fs::path& script = whisper_script = data.path() / "whisper.script";
    ASSERT_TRUE(support::write_file_atomic(script, "json " + answer.string() + "\ntxt " + answer_text.string() + "\n")
                    .has_value());
    ::setenv("TOLVANE_FAKE_WHISPER_SCRIPT", script.c_str(), 1);
    // Only the process environment names the tool, as for the program.
    ::setenv("TOLVANE_WHISPER_CPP_BIN", FAKE_WHISPER_CLI_PATH, 1);
    fs::create_directories(models_dir());
    const fs::path model = models_dir() / std::string(meeting::kWhisperModelCatalog[0].file_name);
    { std::ofstream create(model, std::ios::binary | std::ios::trunc); }
    fs::resize_file(model, meeting::kMinModelFileBytes);
  }

  // This tree's whisper-cli over the tiny word model, under the catalog's file name.
  void use_real_whisper(std::uint32_t seed) {
    ::setenv("TOLVANE_WHISPER_CPP_BIN", WHISPER_CLI_PATH, 1);
    const std::string bytes = meeting::testing::tiny_word_model_bytes(seed);
    ASSERT_GE(bytes.size(), meeting::kMinModelFileBytes);
    fs::create_directories(models_dir());
    ASSERT_TRUE(test_whisper::write_bytes_to(
        (models_dir() / std::string(meeting::kWhisperModelCatalog[0].file_name)).string(), bytes));
  }

  // The headless shell with the program's meeting engine and the real dispatcher.
  void start_program() {
    headless::HeadlessShell::Options options;
    options.table = config::app_fixture_assets();
    options.identity = {"Tolvane", "0.0.0", "app.tolvane.desktop"};
    auto started = headless::HeadlessShell::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    shell = std::shared_ptr<headless::HeadlessShell>(std::move(*started));
    ASSERT_TRUE(shell->build_window(platform::WindowBuilder("main", "index.html")));
    app = std::make_unique<shell::AppHandle>(shell::AppServices{shell, states, std::make_shared<support::Executor>(),
                                                                std::make_shared<support::BlockingPool>(),
                                                                support::real_clock()});
    auto environment = std::make_shared<shell::ShellEnvironment>();
    environment->folders = folders;
    environment->env = *provider.services().env;
    ASSERT_TRUE(states->manage(environment));

    auto services = std::make_shared<StartupServices>();
    platform::pulse::PulseOptions server;
    server.server = pulse->address();
    auto audio = platform::pulse::make_pulse_audio_host(support::Env::hermetic(), server);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    services->platform.audio = *audio;
    services->platform.loopback = platform::pulse::make_pulse_loopback_host(support::Env::hermetic(), server);

    auto engine = std::make_shared<meeting::MeetingEngineState>();
    ASSERT_TRUE(states->manage(engine));
    meetings =
        program_meeting_processing(*app, MeetingWiringParts{engine, services, nullptr, nullptr, nullptr, folders});
    ASSERT_TRUE(register_meeting_processing(*states, meetings).has_value());
    commands::install(*app, commands::CommandServices{folders, support::Env::hermetic(),
                                                      std::make_shared<platform::FakeUriOpener>()});
  }

  // Runs the event loop on this thread while `client` calls from another, as a page does.
  void run_with(std::function<void()> client) {
    auto thread = support::spawn_thread("road-client", [&] {
      client();
      shell->exit(0);
    });
    shell->run();
    ASSERT_TRUE(thread.join());
  }

  // The command's answer: {"ok": value} or {"error": text}.
  Value invoke(const std::string& command, Value args = Object{}) {
    namespace bt = bridge::testing;
    if (token.empty()) {
      // The window is opened once, as a page is, and its token serves every call.
      auto address = shell->window_address("main");
      EXPECT_TRUE(address);
      if (!address) return Value();
      auto opened = bt::open_address(shell->bridge().port(), *address);
      EXPECT_TRUE(opened && opened->meta);
      if (!opened || !opened->meta) return Value();
      token = std::string((*opened->meta)["token"].as_string().value_or(""));
    }
    Object body{{"command", command}, {"args", std::move(args)}};
    const std::uint16_t port = shell->bridge().port();
    auto answer = bt::exchange(port, bt::bridge_request(port, token, "/__bridge/invoke", Value(body).dump()));
    EXPECT_TRUE(answer) << command;
    if (!answer) return Value();
    auto parsed = Value::parse(answer->body);
    return parsed ? *parsed : Value(answer->body);
  }
  Value for_meeting() const { return Value(Object{{"meetingId", std::string(kMeetingId)}}); }

  // Waits, bounded, until `done` holds, checking again each time the scheduler comes back.
  static bool wait_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kRealGuard;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The meeting from start to "summarized", checked at every stage the pages see.
  void drive_the_road() {
    start_program();
    if (HasFatalFailure()) return;
    run_with([&] {
      const Value started = invoke("meeting_engine_start_session", for_meeting());
      ASSERT_TRUE(started.find("ok")) << started.dump();
      EXPECT_EQ(started["ok"]["active"], Value(true)) << started.dump();

      const bool captured = wait_until([&] {
        return size_of(meeting_dir() / "mic.wav") >= kEnoughTrackBytes &&
               size_of(meeting_dir() / "system.wav") >= kEnoughTrackBytes;
      });
      ASSERT_TRUE(captured) << "mic " << size_of(meeting_dir() / "mic.wav") << ", system "
                            << size_of(meeting_dir() / "system.wav") << "\n"
                            << pulse->log();

      const Value stopped = invoke("meeting_engine_stop_session");
      ASSERT_TRUE(stopped.find("ok")) << stopped.dump();
      EXPECT_EQ(stopped["ok"]["active"], Value(false)) << stopped.dump();

      check_summarized("meeting.merged.wav");
    });
  }

  // Waits for the meeting's processing to end "summarized", then checks what the pages read of
  // it: its files, its telemetry, its list entry, its cached transcript and minutes, with
  // `audio` (a file of the folder) as the meeting's audio. On the client thread.
  void check_summarized(std::string_view audio) {
    Value status;
    const bool settled = wait_until([&] {
      status = invoke("meeting_engine_get_processing_status", for_meeting());
      const Value& now = std::as_const(status)["ok"];
      // Ended, and no longer the worker's: its telemetry is written once the job has ended.
      return (now["phase"] == Value("summarized") || now["phase"] == Value("failed")) &&
             now["running"] == Value(false) && now["queued"] == Value(false);
    });
    ASSERT_TRUE(settled) << status.dump();
    ASSERT_EQ(std::as_const(status)["ok"]["phase"], Value("summarized")) << status.dump();
    EXPECT_EQ(std::as_const(status)["ok"]["has_transcript"], Value(true)) << status.dump();
    EXPECT_EQ(std::as_const(status)["ok"]["has_intelligence"], Value(true)) << status.dump();
    EXPECT_EQ(std::as_const(status)["ok"]["error"], Value()) << status.dump();

    // Each track holds its own part's tone.
    const meeting::testing::TonePowers mic = meeting::testing::tones_in(meeting_dir() / "mic.wav");
    EXPECT_GT(mic.mic, 1000.0 * mic.system) << "mic.wav holds the source's tone";
    const meeting::testing::TonePowers system = meeting::testing::tones_in(meeting_dir() / "system.wav");
    EXPECT_GT(system.system, 1000.0 * system.mic) << "system.wav holds the output's tone";
    for (std::string_view name : {std::string_view("mic.wav"), std::string_view("system.wav"), audio}) {
      EXPECT_GE(size_of(meeting_dir() / name), kEnoughTrackBytes) << name;
    }
    for (const char* name : {"meeting.transcript.json", "meeting.ai.json"}) {
      EXPECT_GT(size_of(meeting_dir() / name), 0u) << name;
    }
    const std::optional<meeting::TelemetryArtifact> telemetry = meeting::load_telemetry_artifact(meeting_dir());
    ASSERT_TRUE(telemetry.has_value());
    ASSERT_TRUE(telemetry->session.has_value());
    EXPECT_EQ(telemetry->session->client_session_id, kMeetingId);
    EXPECT_EQ(telemetry->session->status, "completed");
    EXPECT_EQ(telemetry->session->title, "Weekly sync");

    const Value listed = invoke("meeting_engine_list_meetings");
    const Value* entries = listed.find("ok");
    ASSERT_TRUE(entries && entries->get_array()) << listed.dump();
    ASSERT_EQ(entries->get_array()->size(), 1u) << listed.dump();
    const Value& entry = (*entries->get_array())[0];
    EXPECT_EQ(entry["id"], Value(std::string(kMeetingId)));
    EXPECT_EQ(entry["title"], Value("Weekly sync"));
    EXPECT_EQ(entry["tags"], Value(support::json::Array{Value("planning")}));
    EXPECT_EQ(entry["status"], Value("ended"));
    EXPECT_EQ(entry["has_intelligence"], Value(true));

    const Value artifacts = invoke("meeting_engine_get_cached_artifacts", for_meeting());
    EXPECT_EQ(artifacts["ok"]["artifact_dir"], Value(meeting_dir().string())) << artifacts.dump();
    // The job's own transcript file; no later pass has written a final one.
    EXPECT_EQ(artifacts["ok"]["transcript_source"], Value("raw")) << artifacts.dump();
    EXPECT_EQ(artifacts["ok"]["transcript_path"], Value((meeting_dir() / "meeting.transcript.json").string()));
    EXPECT_EQ(artifacts["ok"]["audio_path"], Value((meeting_dir() / audio).string()));
    cached_transcript = std::string(artifacts["ok"]["transcript"].as_string().value_or(""));
    cached_audio_ms = artifacts["ok"]["audio_duration_ms"].as_u64().value_or(0);
    EXPECT_FALSE(cached_transcript.empty()) << artifacts.dump();

    const Value minutes = invoke("meeting_engine_get_cached_intelligence", for_meeting());
    EXPECT_EQ(minutes["ok"]["title"], Value("Weekly sync")) << minutes.dump();
    EXPECT_EQ(minutes["ok"]["tags"], Value(support::json::Array{Value("planning")})) << minutes.dump();
  }

  core::testing::TempFolder data;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  std::unique_ptr<test_pulse::PulseServer> pulse;
  meeting::testing::FakeMeetingProvider provider;
  std::shared_ptr<support::ManagedState> states = std::make_shared<support::ManagedState>();
  std::shared_ptr<headless::HeadlessShell> shell;
  std::unique_ptr<shell::AppHandle> app;
  std::shared_ptr<meeting::EngineMeetingProcessing> meetings;
  std::string token;
  std::string cached_transcript;  // what the cached artifacts answered
  std::uint64_t cached_audio_ms = 0;
  fs::path whisper_script;  // the fake whisper tool's
};

TEST_F(MeetingRoad, AMeetingOverTheFakeWhisperToolEndsSummarized) {
  use_fake_whisper();
  drive_the_road();
  EXPECT_NE(cached_transcript.find(kSpokenLine), std::string::npos) << cached_transcript;
  EXPECT_GE(provider.requests_of(Route::cleanup).size(), 1u);
  EXPECT_GE(provider.requests_of(Route::minutes).size(), 1u);
}

TEST_F(MeetingRoad, AMeetingOverTheRealWhisperToolEndsSummarized) {
  use_real_whisper(13);
  drive_the_road();
}

// The folder a recorder killed with SIGKILL mid-meeting leaves is queued at the next start and
// taken, with every sample the recorder had written, to the minutes.
TEST_F(MeetingRoad, AMeetingKilledWhileRecordingEndsSummarizedAtTheNextStart) {
  use_fake_whisper();
  fs::create_directories(data.path() / "home");
  support::process::Command command(MEETING_CRASH_RECORDER_PATH);
  command.arg(pulse->address()).arg((data.path() / "data").string()).arg(std::string(kMeetingId));
  command.env_clear()
      .env("PATH", "/usr/bin:/bin")
      .env("HOME", (data.path() / "home").string())
      .env("TOLVANE_WHISPER_CPP_BIN", FAKE_WHISPER_CLI_PATH)
      .env("TOLVANE_FAKE_WHISPER_SCRIPT", whisper_script.string())
      .env("TOLVANE_MEETING_VAD", "off");
  command.stdout_mode(support::process::Stdio::Piped).stderr_mode(support::process::Stdio::Inherit);
  auto child = support::process::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();

  // Reads the recorder's reports ("disk mic=<bytes> system=<bytes> ...") until both tracks hold
  // three seconds.
  std::string pending;
  std::uintmax_t mic_reported = 0;
  std::uintmax_t system_reported = 0;
  const auto until = support::real_clock()->now() + kRealGuard;
  while ((mic_reported < kEnoughTrackBytes || system_reported < kEnoughTrackBytes) &&
         support::real_clock()->now() < until) {
    auto bytes = child->stdout_pipe()->read_some(4096, until);
    if (!bytes) break;
    pending += *bytes;
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::uintmax_t mic = 0;
      std::uintmax_t system = 0;
      if (std::sscanf(pending.substr(0, end).c_str(), "disk mic=%ju system=%ju", &mic, &system) == 2) {
        mic_reported = mic;
        system_reported = system;
      }
    }
  }
  ASSERT_TRUE(child->kill_tree().has_value());
  ASSERT_TRUE(child->wait().has_value());
  ASSERT_GE(mic_reported, kEnoughTrackBytes) << pulse->log();
  ASSERT_GE(system_reported, kEnoughTrackBytes) << pulse->log();
  const std::uintmax_t mic_bytes = size_of(meeting_dir() / "mic.wav");
  const std::uintmax_t system_bytes = size_of(meeting_dir() / "system.wav");

  start_program();
  if (HasFatalFailure()) return;
  meetings->recover_meetings_at_startup();
  // A recovered meeting is transcribed from its tracks, and the merge the crash prevented is
  // made then, so the page plays both sides.
  run_with([&] { check_summarized("meeting.merged.wav"); });

  const std::uintmax_t mic_samples = (mic_bytes - meeting::kTrackWavHeaderBytes) / 2;
  const std::uintmax_t system_samples = (system_bytes - meeting::kTrackWavHeaderBytes) / 2;
  EXPECT_EQ(size_of(meeting_dir() / "mic.wav"), mic_bytes);
  EXPECT_EQ(size_of(meeting_dir() / "system.wav"), system_bytes);
  EXPECT_EQ(meeting::testing::data_size_field(meeting_dir() / "mic.wav"), mic_samples * 2)
      << "the header counts every sample";
  EXPECT_EQ(meeting::testing::data_size_field(meeting_dir() / "system.wav"), system_samples * 2)
      << "the header counts every sample";
  EXPECT_EQ(cached_audio_ms, mic_samples / 16);
  auto artifact = meeting::read_transcript_artifact(read_text(meeting_dir() / "meeting.transcript.json"));
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  EXPECT_EQ(artifact->samples_written, mic_samples) << "the transcript covers the whole recording";
  EXPECT_EQ(artifact->source_wavs,
            (std::vector<std::string>{(meeting_dir() / "mic.wav").string(), (meeting_dir() / "system.wav").string()}));
}

}  // namespace
}  // namespace hesk::app
