// The runner over the real whisper command-line tool of this tree, on a tiny fixed-seed model in
// the legacy format: the tool takes the runner's whole command line, and the text and JSON files
// it writes come back as the track's segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/processing/tests/meeting_settings_fixture.h"
#include "desktop/meeting/engine/processing/tests/tiny_word_model.h"
#include "desktop/meeting/engine/processing/whisper_cli_runner.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "desktop/meeting/model/whisper_json.h"
#include "support/base/text.h"
#include "testing/whisper_models/legacy_writer.h"
#include "whisper-compat/tests/compat_fixture.h"

namespace hesk::meeting::real_tool_tests {
namespace {

using namespace std::chrono_literals;

// The failure guard for the real child process; never reached when the tool works.
// Wide enough for the sanitizer build on a busy machine, where the tool decodes about ten times
// slower, and still under the test runner's own limit.
constexpr auto kRealEventGuard = std::chrono::seconds(280);

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(WhisperCliRealTool, TinyModelOutputsBecomeTheTracksSegments) {
  testing::use_private_meeting_settings();
  core::testing::TempFolder dir;
  std::filesystem::create_directories(dir.path() / "meeting");

  // 2 seconds of drifting tones as the microphone track.
  const std::vector<float> audio = compat_test::tones(2 * 16000);
  std::vector<std::int16_t> samples;
  for (float x : audio) samples.push_back(static_cast<std::int16_t>(x * 32767.0f));
  TrackSummary track{.path = dir.path() / "meeting" / "mic.wav",
                     .samples_written = samples.size(),
                     .duration_ms = samples.size() / 16};
  auto writer = create_track_wav_writer(track.path, "mic");
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write_samples(samples).has_value());
  ASSERT_TRUE(writer->finalize().has_value());

  const std::filesystem::path model_path = dir.path() / "ggml-tiny-test.bin";
  const std::string model_bytes = testing::tiny_word_model_bytes(13);
  ASSERT_GT(model_bytes.size(), 1'000'000u) << "the model must pass the runner's size floor";
  ASSERT_TRUE(test_whisper::write_bytes_to(model_path.string(), model_bytes));

  MeetingWhisperConfig config;
  config.whisper_bin = WHISPER_CLI_PATH;
  config.model_path = model_path;
  config.language = "en";
  const TrackOutputPaths outputs = track_output_paths(dir.path() / "meeting", "mic");

  // A real child on the real clock: the runner's time-out is only the failure guard here.
  auto asr = run_whisper_cli_track(track, outputs, config, false, kRealEventGuard, std::nullopt, {});
  ASSERT_TRUE(asr.has_value()) << asr.error();

  // What the tool wrote, read independently of the runner: one line per segment in the text
  // file and the same segments with their times in the JSON.
  auto written = parse_whisper_json_output(read_file(outputs.whisper_json));
  ASSERT_TRUE(written.has_value()) << written.error();
  ASSERT_FALSE(written->transcription.empty());
  std::vector<AsrSegment> expected;
  std::string lines;
  for (const WhisperJsonSegment& segment : written->transcription) {
    ASSERT_TRUE(segment.offsets.has_value());
    std::string text(support::trim(segment.text));
    expected.push_back(AsrSegment{text, std::min<std::uint64_t>(segment.offsets->from, track.duration_ms),
                                  std::min<std::uint64_t>(segment.offsets->to, track.duration_ms)});
    lines += (lines.empty() ? "" : "\n") + text;
  }
  EXPECT_EQ(asr->segments, expected);
  EXPECT_EQ(asr->text, lines);
  EXPECT_EQ(std::string(support::trim(read_file(outputs.whisper_txt))), lines);
  EXPECT_EQ(read_file(outputs.transcript_txt), lines);
}

}  // namespace
}  // namespace hesk::meeting::real_tool_tests
