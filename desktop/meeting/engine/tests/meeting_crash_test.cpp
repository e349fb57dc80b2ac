// A crash in the middle of a meeting: a separate program records on the real capture layers of a
// private PulseAudio server (a tone source as the microphone, a sine into the null output) with
// the live transcript over the fake whisper tool, and is killed with SIGKILL, its whole process
// group, while it records. The start-up recovery then finds the folder as the crash left it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/meeting/engine/capture/tests/capture_fixtures.h"
#include "desktop/meeting/engine/capture/tests/session_fixture.h"
#include "desktop/meeting/engine/models/tests/model_tree.h"
#include "desktop/meeting/engine/processing/startup_recovery.h"
#include "desktop/meeting/engine/tests/track_checks.h"
#include "desktop/meeting/model/live_transcript.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/fs/atomic_write.h"
#include "support/process/child.h"
#include "testing/pulse/pulse_server.h"
#include "testing/system_parts/skip.h"

namespace hesk::meeting::crash_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::data_size_field;
using testing::kMicHz;
using testing::kSystemHz;
using testing::TonePowers;
using testing::tones_in;

// An upper limit and not a fixed wait: the reading loop ends as soon as enough is on disk, and the
// same deadline bounds each single read of the pipe.
constexpr auto kRealGuard = std::chrono::seconds(60);
// Three seconds of 16-bit samples behind the header.
constexpr std::uintmax_t kEnoughTrackBytes = kTrackWavHeaderBytes + 3 * 16000 * 2;
// The fake tool's answer is built from this text, and the recovered live lines are compared with
// it at the end.
constexpr std::string_view kLiveText = "hello from the live window";

// One "disk" line of the recorder: the two file sizes in bytes, header included, and the number of
// finished transcript lines.
struct DiskReport {
  std::uintmax_t mic = 0;
  std::uintmax_t system = 0;
  std::size_t live_lines = 0;
};

// Gives nothing unless all three numbers were read. The recorder's first line, "started", matches
// none of the format, so it is passed over without being taken for a report of zeros.
std::optional<DiskReport> parse_report(const std::string& line) {
  DiskReport report;
  if (std::sscanf(line.c_str(), "disk mic=%ju system=%ju live_lines=%zu", &report.mic, &report.system,
                  &report.live_lines) != 3) {
    return std::nullopt;
  }
  return report;
}

// The test runs in order: record in a child process until the disk holds enough, kill it, check
// the damage, run the recovery on a new state, then check the files, the queue and the telemetry
// draft. The damage is checked first so that the later checks prove the recovery's work and not
// the recorder's.
TEST(MeetingCrash, AKilledRecordingIsRepairedAndQueuedAtTheNextStart) {
  if (auto reason = test_pulse::PulseServer::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  test_pulse::PulseServerOptions options;
  // The microphone source and the output get separate tones, which lets the power checks below
  // notice tracks that were swapped or mixed.
  options.sources = {test_pulse::TestSource{"tone_mic", "Test Tone Microphone", kMicHz}};
  options.output_tone_hz = kSystemHz;
  auto server = test_pulse::PulseServer::start(options);
  ASSERT_TRUE(server.has_value()) << server.error();

  testing::ModelTree tree;
  tree.catalog_model(tree.models());
  const fs::path answer = tree.root() / "answer.json";
  // One segment from 0 to 2000 ms holding one token, both with the same text, so each live line
  // made from this answer can be compared as a whole.
  ASSERT_TRUE(support::write_file_atomic(
                  answer, std::string(R"({"transcription":[{"offsets":{"from":0,"to":2000},"text":")") +
                              std::string(kLiveText) + R"(","tokens":[{"text":")" + std::string(kLiveText) +
                              R"(","p":0.95,"offsets":{"from":0,"to":2000}}]}]})")
                  .has_value());
  const fs::path script = tree.root() / "whisper.script";
  ASSERT_TRUE(support::write_file_atomic(script, "json " + answer.string() + "\n").has_value());

  support::process::Command command(MEETING_CRASH_RECORDER_PATH);
  command.arg((*server)->address()).arg((tree.root() / "data").string()).arg("crash-meeting");
  // The clearing must come before the settings that follow, or it would wipe them too. After it
  // the recorder sees only what is listed here, so settings from the machine that runs the test
  // cannot change the result.
  command.env_clear()
      .env("PATH", "/usr/bin:/bin")
      .env("HOME", tree.home().string())
      .env("TOLVANE_WHISPER_CPP_BIN", FAKE_WHISPER_CLI_PATH)
      .env("TOLVANE_FAKE_WHISPER_SCRIPT", script.string())
      .env("TOLVANE_MEETING_VAD", "off")
      .env("TOLVANE_MEETING_LIVE_TRANSCRIPT_CONTEXT_SECS", "10")
      .env("TOLVANE_MEETING_LIVE_TRANSCRIPT_STEP_SECS", "3")
      .env("TOLVANE_MEETING_LIVE_TRANSCRIPT_MIN_SECS", "1")
      .env("TOLVANE_MEETING_LIVE_TRANSCRIPT_POLL_MS", "250");
  // The reports are read through the pipe, while the recorder's own error messages go straight to
  // the test's output and explain a failed start.
  command.stdout_mode(support::process::Stdio::Piped).stderr_mode(support::process::Stdio::Inherit);
  auto child = support::process::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();

  // Reads the reports until both tracks hold three seconds and a live line is complete.
  std::string pending;
  // Stays empty until a first report arrives, which the loop's condition and the failure message
  // both have to allow for.
  std::optional<DiskReport> last;
  const auto until = support::real_clock()->now() + kRealGuard;
  bool enough = false;
  while (!enough && support::real_clock()->now() < until) {
    auto bytes = child->stdout_pipe()->read_some(4096, until);
    if (!bytes) break;
    pending += *bytes;
    // A read can end in the middle of a line, so only text up to a line feed is parsed and the
    // rest waits in `pending` for the next read. The erase runs after the body, when `end` still
    // points at the line just handled. Of several reports in one read, the last one wins.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      if (auto report = parse_report(pending.substr(0, end))) last = report;
    }
    // Each track needs its header plus 3 * 16000 * 2 = 96000 bytes. `last` is tested first because
    // reading through an empty optional is undefined.
    enough = last && last->mic >= kEnoughTrackBytes && last->system >= kEnoughTrackBytes && last->live_lines >= 1;
  }
  // The kill comes before the check of `enough`: the recorder never ends by itself, and a failed
  // assertion returns from the test at once. Waiting for the child then makes sure it is gone
  // before its files are examined.
  ASSERT_TRUE(child->kill_tree().has_value());
  ASSERT_TRUE(child->wait().has_value());
  ASSERT_TRUE(enough) << "the recorder never had enough on disk; last report: mic=" << (last ? last->mic : 0)
                      << " system=" << (last ? last->system : 0) << " live=" << (last ? last->live_lines : 0) << "\n"
                      << (*server)->log();

  const fs::path dir = tree.root() / "data" / "Glossmere" / "meetings" / "crash-meeting";
  for (const fs::path& wav : {dir / "mic.wav", dir / "system.wav"}) {
    EXPECT_EQ(data_size_field(wav), 0u) << wav << ": a killed writer leaves its sizes at 0";
  }
  // Loaded before the recovery runs, because its start time is the base for checking the end time
  // that the recovery writes.
  const std::optional<TelemetryArtifact> before = load_telemetry_artifact(dir);
  ASSERT_TRUE(before.has_value());

  // A new, empty state plays the part of the next program start: what the recovery knows of the
  // meeting has to come from the folder.
  MeetingEngineState state;
  RecoveryServices recovery;
  recovery.folders = tree.sources().folders;
  recovery.asr = tree.sources();
  recovery.job_worker = testing::inline_job_worker();
  recover_meetings_at_startup(state, recovery);

  for (const fs::path& wav : {dir / "mic.wav", dir / "system.wav"}) {
    SCOPED_TRACE(wav.string());
    // A file with 96000 bytes behind its header must now say 96000 where it said 0 before.
    EXPECT_EQ(data_size_field(wav), fs::file_size(wav) - kTrackWavHeaderBytes) << "repaired over every sample";
  }
  const TonePowers mic = tones_in(dir / "mic.wav");
  EXPECT_EQ(mic.samples, (fs::file_size(dir / "mic.wav") - kTrackWavHeaderBytes) / 2);
  // A power ratio of 1000 is 30 dB, enough to show that the other track's tone is practically
  // absent.
  EXPECT_GT(mic.mic, 1000.0 * mic.system) << "mic.wav holds the source's tone";
  const TonePowers system = tones_in(dir / "system.wav");
  EXPECT_EQ(system.samples, (fs::file_size(dir / "system.wav") - kTrackWavHeaderBytes) / 2);
  EXPECT_GT(system.system, 1000.0 * system.mic) << "system.wav holds the output's tone";
  // The phase on disk still reads "recording" after the recovery, even though the job is already
  // queued.
  EXPECT_EQ(read_meeting_phase(dir), "recording");

  std::vector<std::string> texts;
  {
    std::ifstream in(dir / "live" / "live-transcript.jsonl", std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    for (const PersistedLiveSegment& line : read_live_transcript_lines(all.str())) texts.push_back(line.text);
  }
  // The reading loop waited for at least one complete line, so an empty list means that text was
  // lost. This check also keeps the next loop from passing over nothing.
  ASSERT_FALSE(texts.empty());
  for (const std::string& text : texts) EXPECT_EQ(text, kLiveText);

  // The guard lives to the end of the test, so the queue stays locked while `plan` refers into its
  // first job.
  auto queue = lock_or_recover(state.job_queue->state);
  ASSERT_EQ(queue->jobs.size(), 1u);
  const MeetingTranscriptionRequest& plan = *queue->jobs.front().request;
  EXPECT_EQ(queue->jobs.front().meeting_id, "crash-meeting");
  EXPECT_TRUE(plan.allow_live_reuse);
  // The plan's counts are compared with samples counted from the repaired files, so a plan built
  // from stale sizes would fail.
  EXPECT_EQ(plan.mic_track.samples_written, mic.samples);
  ASSERT_TRUE(plan.system_track.has_value());
  EXPECT_EQ(plan.system_track->samples_written, system.samples);
  const std::optional<TelemetryArtifact> after = load_telemetry_artifact(dir);
  ASSERT_TRUE(after.has_value());
  // The end is derived from the audio and not from the time of recovery: a plan of 3000 ms puts it
  // 3000 ms after the start.
  EXPECT_EQ(after->draft.ended_at_ms, before->draft.started_at_ms + static_cast<std::int64_t>(plan.audio.duration_ms))
      << "the draft stretched to the recovered length";
}

}  // namespace
}  // namespace hesk::meeting::crash_tests
