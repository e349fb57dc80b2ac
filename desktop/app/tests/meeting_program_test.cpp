// One meeting in the real program, as a user has it: hesk_desktop started headless from the build's
// bin/ on a private sound server (a null output whose monitor is the system audio, a source
// remapped from a second null sink as the microphone), two different spoken sentences played into
// the two, the meeting started and stopped through the bridge as the page does, the job run by the
// whisper tool the program finds beside itself over a tiny model, with the Silero model and a fake
// language-model server for the clean-up and the minutes. Then: both tracks hold speech, the
// transcript and minutes files read back, the library lists the meeting, and its audio is served.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/tests/program_process.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "desktop/meeting/engine/processing/tests/job_test_fixtures.h"
#include "desktop/meeting/engine/processing/tests/tiny_word_model.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "support/json/value.h"
#include "testing/fake_llm_server/fake_llm_server.h"
#include "testing/pulse/pulse_server.h"
#include "testing/silero_models/silero_writer.h"
#include "testing/system_parts/skip.h"
#include "testing/whisper_models/legacy_writer.h"

namespace hesk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace process = support::process;
namespace bt = bridge::testing;
using support::json::Object;
using support::json::Value;

// Failure guards on real events (a line printed, a player ending, the job settling); never reached
// when the road works. Wide enough for a loaded two-core machine decoding with the tiny model.
constexpr auto kProgramStartBound = 30s;
constexpr auto kToolBound = 60s;
constexpr auto kJobBound = std::chrono::seconds(240);
// How long one wait on the program's log lasts before its status is asked again: its log is what
// moves while it works, so most waits end early on a line.
constexpr auto kLogPace = 2s;
constexpr std::string_view kMeetingId = "program-meeting";

std::optional<fs::path> on_path(std::string_view name) {
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    fs::path candidate = fs::path(folder) / std::string(name);
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The root mean square of a 16-bit mono track after its header, in full-scale units.
double track_rms(const fs::path& path) {
  const std::string bytes = read_text(path);
  if (bytes.size() <= meeting::kTrackWavHeaderBytes) return 0.0;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t at = meeting::kTrackWavHeaderBytes; at + 1 < bytes.size(); at += 2, ++n) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                                  (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
    sum += static_cast<double>(sample) * sample;
  }
  return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n)) / 32768.0;
}

class MeetingProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test_pulse::PulseServer::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
    for (const char* tool : {"espeak-ng", "pactl", "paplay"}) {
      if (!on_path(tool)) SKIP_WITHOUT_SYSTEM_PART(std::string("the ") + tool + " program is not installed");
    }
    // The server's own sources are not used: the microphone is the remapped source made below.
    test_pulse::PulseServerOptions options;
    options.sources = {test_pulse::TestSource{"unused_source", "Unused Source", std::nullopt}};
    auto started = test_pulse::PulseServer::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    pulse = std::move(*started);
    run_tool("pactl", {"load-module", "module-null-sink", "sink_name=mic_speaker",
                       "sink_properties=device.description=Mic_Speaker"});
    run_tool("pactl", {"load-module", "module-remap-source", "master=mic_speaker.monitor", "source_name=speech_mic",
                       "source_properties=device.description=Speech_Microphone"});
    run_tool("pactl", {"set-default-source", "speech_mic"});
    run_tool("pactl", {"set-default-sink", "test_output"});

    // Two different voices and sentences, so each track is told apart by what it holds.
    run_tool("espeak-ng", {"-v", "en-us", "-s", "150", "-w", (home.path() / "mic.wav").string(),
                           "Good morning, this is the microphone speaking about the plan."});
    run_tool("espeak-ng", {"-v", "en-gb+f3", "-s", "150", "-w", (home.path() / "system.wav").string(),
                           "And this is the other side of the call, from the speakers."});

    fs::create_directories(models());
    ASSERT_TRUE(test_whisper::write_bytes_to((models() / "ggml-oriserve-hinglish-fp16.bin").string(),
                                             meeting::testing::tiny_word_model_bytes(13)));
#ifdef SHIPPED_SILERO_MODEL
    // The program finds the model the build ships in its resource folder beside bin/.
    ASSERT_TRUE(fs::exists(SHIPPED_SILERO_MODEL)) << SHIPPED_SILERO_MODEL;
#else
    // Random weights whose last bias calls every window speech, so the mask keeps the tracks whole.
    ASSERT_TRUE(
        test_silero::write_silero((models() / "ggml-silero-v5.1.2.bin").string(), test_silero::make_silero(7, 30.0f)));
#endif

    provider.answer(test_llm::Route::cleanup, test_llm::completion("good morning this is the plan"));
    provider.answer(test_llm::Route::minutes, test_llm::completion(meeting::testing::kMinutesReply));
    provider.answer(test_llm::Route::minutes_verify, test_llm::completion(meeting::testing::kMinutesReply));
  }

  void TearDown() override {
    if (program) {
      (void)program->kill_tree();
      (void)program->wait_until(support::real_clock()->now() + kProgramStartBound);
    }
  }

  fs::path models() const { return home.path() / "data" / "Glossmere" / "models"; }
  fs::path meeting_dir() const { return home.path() / "data" / "Glossmere" / "meetings" / std::string(kMeetingId); }

  process::Command tool(std::string_view name, const std::vector<std::string>& arguments) const {
    process::Command command(on_path(name).value_or(fs::path(std::string(name))).string());
    command.args(arguments)
        .env_clear()
        .env("PATH", "/usr/bin:/bin")
        .env("HOME", (home.path() / "tool-home").string())
        .env("PULSE_SERVER", pulse->address())
        .stdin_mode(process::Stdio::Null)
        .stdout_mode(process::Stdio::Piped)
        .stderr_mode(process::Stdio::Piped);
    return command;
  }
  void run_tool(std::string_view name, const std::vector<std::string>& arguments) {
    auto child = process::spawn(tool(name, arguments));
    ASSERT_TRUE(child) << name << ": " << child.error();
    auto output = child->output_until(support::real_clock()->now() + kToolBound);
    ASSERT_TRUE(output) << name << " did not finish";
    ASSERT_TRUE(output->status.success()) << name << ": " << output->stdout_bytes << output->stderr_bytes;
  }

  void start_program() {
    process::Command command = testing::program(home.path(), {"--port", "0"});
    command.env("PULSE_SERVER", pulse->address())
        .env("TOLVANE_DEEPSEEK_BASE_URL", provider.base_url())
        .env("DEEPSEEK_API_KEY", "dk-program-meeting")
        // The model file is the tiny one: the knob names it, as a user skips the page's size check.
        .env("TOLVANE_WHISPER_CPP_MODEL", (models() / "ggml-oriserve-hinglish-fp16.bin").string())
        // One pass over each track, in one language: what a meeting needs, at the least decoding.
        .env("TOLVANE_MEETING_LIVE_TRANSCRIPT_ENABLED", "0")
        .env("TOLVANE_MEETING_LANG_AUTODETECT", "0")
        .env("TOLVANE_MEETING_REDECODE", "0")
        .stderr_mode(process::Stdio::Piped);
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    program.emplace(std::move(*child));
    std::string pending;
    auto main_line =
        testing::line_matching(*program->stdout_pipe(), pending, std::regex("^main http://"), kProgramStartBound);
    ASSERT_TRUE(main_line) << "no address printed\n" << log_so_far();
    const std::string address = main_line->substr(main_line->find(' ') + 1);
    origin = bt::origin_of(address);
    port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    auto opened = bt::open_address(port, address);
    ASSERT_TRUE(opened && opened->meta) << "the main window's page is not served";
    token = std::string((*opened->meta)["token"].as_string().value_or(""));
    ASSERT_FALSE(token.empty());
  }

  // What the program logged since the last call, read within `bound`; a line ends the wait early.
  std::string read_log(std::chrono::steady_clock::duration bound) {
    auto more = program->stderr_pipe()->read_some(1 << 16, support::real_clock()->now() + bound);
    if (more) log += *more;
    return more ? *more : std::string();
  }
  const std::string& log_so_far() {
    read_log(0s);
    return log;
  }

  // The command's answer as the page gets it: {"ok": value} or {"error": text}.
  Value invoke(const std::string& command, Value args = Object{}) {
    Object body{{"command", command}, {"args", std::move(args)}};
    auto answer = bt::exchange(port, bt::bridge_request(origin, token, "/__bridge/invoke", Value(body).dump()));
    EXPECT_TRUE(answer) << command;
    if (!answer) return Value();
    auto parsed = Value::parse(answer->body);
    return parsed ? *parsed : Value(answer->body);
  }
  Value for_meeting() const { return Value(Object{{"meetingId", std::string(kMeetingId)}}); }

  // Plays `file` into `sink` to its end: paplay keeps real time, so the meeting records it whole.
  std::optional<process::Child> play(const fs::path& file, const std::string& sink) {
    auto child = process::spawn(tool("paplay", {"--device=" + sink, file.string()}));
    EXPECT_TRUE(child) << child.error();
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  testing::TempHome home;
  std::unique_ptr<test_pulse::PulseServer> pulse;
  test_llm::FakeLlmServer provider;
  std::optional<process::Child> program;
  std::string origin;
  std::uint16_t port = 0;
  std::string token;
  std::string log;
};

TEST_F(MeetingProgram, ASpokenMeetingIsRecordedTranscribedSummarizedListedAndPlays) {
  start_program();
  if (HasFatalFailure()) return;

  const Value started = invoke("meeting_engine_start_session", for_meeting());
  ASSERT_TRUE(started.find("ok")) << started.dump() << "\n" << log_so_far();
  EXPECT_EQ(started["ok"]["active"], Value(true)) << started.dump();

  // Both sentences at once, as in a call; the meeting stops once both players are done.
  auto mic_player = play(home.path() / "mic.wav", "mic_speaker");
  auto system_player = play(home.path() / "system.wav", "test_output");
  ASSERT_TRUE(mic_player && system_player);
  for (process::Child* player : {&*mic_player, &*system_player}) {
    auto output = player->output_until(support::real_clock()->now() + kToolBound);
    ASSERT_TRUE(output) << "a player did not finish";
    ASSERT_TRUE(output->status.success()) << output->stderr_bytes;
  }
  const Value stopped = invoke("meeting_engine_stop_session");
  ASSERT_TRUE(stopped.find("ok")) << stopped.dump() << "\n" << log_so_far();

  // The job runs on: its status is asked again each time the program logs, until it settles.
  Value status;
  const auto until = support::real_clock()->now() + kJobBound;
  for (;;) {
    status = invoke("meeting_engine_get_processing_status", for_meeting());
    const Value& now = std::as_const(status)["ok"];
    const bool settled = (now["phase"] == Value("summarized") || now["phase"] == Value("failed")) &&
                         now["running"] == Value(false) && now["queued"] == Value(false);
    if (settled || support::real_clock()->now() >= until) break;
    read_log(kLogPace);
  }
  ASSERT_EQ(std::as_const(status)["ok"]["phase"], Value("summarized")) << status.dump() << "\n" << log_so_far();
  EXPECT_EQ(std::as_const(status)["ok"]["has_transcript"], Value(true)) << status.dump();
  EXPECT_EQ(std::as_const(status)["ok"]["has_intelligence"], Value(true)) << status.dump();

  // Each track holds its own sentence: speech, well above the silence of an idle source.
  for (const char* track : {"mic.wav", "system.wav"}) {
    SCOPED_TRACE(track);
    EXPECT_GT(fs::file_size(meeting_dir() / track), meeting::kTrackWavHeaderBytes + 16000u * 2u)
        << "a second of audio at least";
    EXPECT_GT(track_rms(meeting_dir() / track), 0.01) << pulse->log();
  }

  auto transcript = meeting::read_transcript_artifact(read_text(meeting_dir() / "meeting.transcript.json"));
  ASSERT_TRUE(transcript.has_value()) << transcript.error();
  EXPECT_EQ(transcript->status, "completed");
  EXPECT_EQ(transcript->provider, "whisper.cpp");
  EXPECT_FALSE(transcript->transcript.empty());
  EXPECT_GT(transcript->samples_written, 16000u);
  auto minutes = Value::parse(read_text(meeting_dir() / "meeting.ai.json"));
  ASSERT_TRUE(minutes.has_value()) << minutes.error().text();
  const Value intelligence = invoke("meeting_engine_get_cached_intelligence", for_meeting());
  EXPECT_EQ(intelligence["ok"]["title"], Value("Weekly sync")) << intelligence.dump();
  EXPECT_FALSE(provider.requests().empty());

  const Value listed = invoke("meeting_engine_list_meetings");
  const Value* entries = listed.find("ok");
  ASSERT_TRUE(entries && entries->get_array()) << listed.dump();
  ASSERT_EQ(entries->get_array()->size(), 1u) << listed.dump();
  EXPECT_EQ((*entries->get_array())[0]["id"], Value(std::string(kMeetingId)));
  EXPECT_EQ((*entries->get_array())[0]["title"], Value("Weekly sync"));

  // The player's source: the meeting's audio through the page's local-asset address.
  const Value artifacts = invoke("meeting_engine_get_cached_artifacts", for_meeting());
  const std::string audio(std::as_const(artifacts)["ok"]["audio_path"].as_string().value_or(""));
  ASSERT_FALSE(audio.empty()) << artifacts.dump();
  auto served =
      bt::get(port, testing::local_asset_target(audio), {{"Sec-Fetch-Site", "same-origin"}}, bt::host_of(origin));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  EXPECT_EQ(served->header("Content-Type"), "audio/wav");
  EXPECT_EQ(served->body, read_text(audio));

  ASSERT_TRUE(program->terminate());
  auto output = program->output_until(support::real_clock()->now() + kProgramStartBound);
  ASSERT_TRUE(output) << "the program did not end on SIGTERM";
  EXPECT_TRUE(output->status.success()) << output->status.display();
  program.reset();
}

}  // namespace
}  // namespace hesk::app
