#include "desktop/meeting/engine/processing/track_conditioning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/processing/silero_speech_detector.h"
#include "desktop/meeting/engine/processing/tests/meeting_settings_fixture.h"
#include "desktop/meeting/engine/tests/small_disk.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/fs/atomic_write.h"
#include "support/log/testing/recording_sink.h"
#include "testing/silero_models/silero_writer.h"

namespace hesk::meeting {
namespace {

// Records what it is asked and gives back a prepared answer without opening the model, so the
// model path in these tests needs no file behind it.
class FakeSpeechDetector final : public SpeechSegmentDetector {
 public:
  support::Result<std::vector<SpeechSpan>> detect(const std::filesystem::path& model, std::span<const float> samples,
                                                  const SpeechDetectParams& params) override {
    models.push_back(model);
    block_sizes.push_back(samples.size());
    last_params = params;
    return answer;
  }
  // Starts as a success with no spans, which means no speech; a masked run needs spans set first
  // if it is to succeed.
  support::Result<std::vector<SpeechSpan>> answer = std::vector<SpeechSpan>{};
  std::vector<std::filesystem::path> models;
  // One entry for each call, so an empty list proves that the detector was never consulted.
  std::vector<std::size_t> block_sizes;
  SpeechDetectParams last_params;
};

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  auto writer = create_track_wav_writer(path, "test");
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write_samples(samples).has_value());
  ASSERT_TRUE(writer->finalize().has_value());
}

// Returns an empty list if the track can't be opened, after marking the test failed.
std::vector<std::int16_t> read_wav(const std::filesystem::path& path) {
  auto reader = open_track_wav_reader(path);
  EXPECT_TRUE(reader.has_value());
  std::vector<std::int16_t> samples;
  if (!reader) return samples;
  for (;;) {
    auto sample = read_track_sample(*reader, "test");
    // Stops at the end of the track and also on a read error, without telling them apart, so
    // callers should compare the length or the whole content.
    if (!sample || !*sample) break;
    samples.push_back(**sample);
  }
  return samples;
}

class TrackConditioning : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that the settings tests change never reach the user's own.
    testing::use_private_meeting_settings();
    // Notes the length of the block and leaves the samples alone, which is why outputs can be
    // compared exactly with what was written.
    deps_.condition = [this](std::span<float> block) { conditioned_blocks_.push_back(block.size()); };
    deps_.detector = &detector_;
    deps_.silero_model = [this] { return std::optional<std::filesystem::path>(dir_.path() / "ggml-silero.bin"); };
  }
  std::filesystem::path wav() const { return dir_.path() / "mic.wav"; }
  // The conditioned copy sits beside its source, with .asr put in before the extension.
  std::filesystem::path output() const { return dir_.path() / "mic.asr.wav"; }

  core::testing::TempFolder dir_;
  FakeSpeechDetector detector_;
  std::vector<std::size_t> conditioned_blocks_;
  TrackConditioningDeps deps_;
  support::log::testing::ScopedRecordingLogger logs_;
};

// Crosses the block boundary on purpose: 301 s is one full block of 300 s and a rest of 1 s. At 16
// kHz these are 4,800,000 and 16,000 samples, and no sample may be lost or doubled at the seam.
TEST_F(TrackConditioning, LongTrackIsConditionedInBlocksAndKeepsItsLength) {
  const std::size_t samples = 301 * 16000;
  write_wav(wav(), std::vector<std::int16_t>(samples, 1234));
  auto result = condition_track_for_asr(wav(), false, deps_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, output());
  EXPECT_EQ(conditioned_blocks_, (std::vector<std::size_t>{4'800'000, 16'000}));
  std::vector<std::int16_t> out = read_wav(output());
  EXPECT_EQ(out.size(), samples);
  // The round trip through floats gives back the very samples.
  EXPECT_EQ(out, std::vector<std::int16_t>(samples, 1234));
  // Without the mask the detector isn't needed, even though one is supplied.
  EXPECT_TRUE(detector_.block_sizes.empty());
  EXPECT_TRUE(logs_.sink().contains(support::log::Level::Info, "conditioned meeting track for ASR"));
}

TEST_F(TrackConditioning, MaskKeepsOnlyTheSpeechSpans) {
  write_wav(wav(), std::vector<std::int16_t>(3 * 16000, 500));
  // Spans are in hundredths of a second, 160 samples each: 100 to 250 is samples 16000 to 40000,
  // and 290 starts at 46400. The end at 400 would be sample 64000, past the 48000 in the track, so
  // it has to be cut.
  detector_.answer = std::vector<SpeechSpan>{{100.0f, 250.0f}, {290.0f, 400.0f}};
  auto result = condition_track_for_asr(wav(), true, deps_);
  ASSERT_TRUE(result.has_value()) << result.error();
  std::vector<std::int16_t> out = read_wav(output());
  ASSERT_EQ(out.size(), 3U * 16000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // 1.00–2.50 s, then 2.90 s to the block's end where the second span is cut.
    bool speech = (i >= 16000 && i < 40000) || i >= 46400;
    ASSERT_EQ(out[i], speech ? 500 : 0) << "sample " << i;
  }
  // A single entry, since 3 s fit in one block and the detector is asked once per block.
  EXPECT_EQ(detector_.models, (std::vector<std::filesystem::path>{dir_.path() / "ggml-silero.bin"}));
}

// Relies on the fake's default answer of no spans. A track without samples must end with the same
// error as one without speech when the mask is on.
TEST_F(TrackConditioning, NoSpeechDeletesTheOutput) {
  struct Case {
    const char* name;
    std::size_t samples;
  };
  const Case cases[] = {{"silent track", 16000}, {"empty track", 0}};
  for (const Case& c : cases) {
    write_wav(wav(), std::vector<std::int16_t>(c.samples, 10));
    auto result = condition_track_for_asr(wav(), true, deps_);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), "No speech detected by Silero VAD") << c.name;
    EXPECT_FALSE(std::filesystem::exists(output())) << c.name;
  }
}

// The counterpart of the empty case above: with the mask off, no samples is a success with an
// empty output, and the conditioning hook is never called.
TEST_F(TrackConditioning, EmptyTrackWithoutMaskGivesAnEmptyFile) {
  write_wav(wav(), {});
  ASSERT_TRUE(condition_track_for_asr(wav(), false, deps_).has_value());
  EXPECT_TRUE(read_wav(output()).empty());
  EXPECT_TRUE(conditioned_blocks_.empty());
}

// Goes through the detector, the model lookup and the input file in turn, each with its own
// message.
TEST_F(TrackConditioning, FailuresNameTheirCause) {
  write_wav(wav(), std::vector<std::int16_t>(1600, 10));
  detector_.answer = std::unexpected(std::string("Silero VAD failed: Whisper returned a null pointer."));
  auto failed = condition_track_for_asr(wav(), true, deps_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "Silero VAD could not prepare meeting audio: Silero VAD failed: Whisper returned a null pointer.");
  EXPECT_FALSE(std::filesystem::exists(output())) << "no half-made output to pass for a conditioned track";

  // The detector is still set to fail, so getting this message shows that the missing model is
  // reported before detection is tried.
  deps_.silero_model = [] { return std::optional<std::filesystem::path>(); };
  auto no_model = condition_track_for_asr(wav(), true, deps_);
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error(), "Silero VAD is required to prepare this meeting track, but its model is unavailable");

  // The mask is off, so the model that is still missing plays no part here.
  auto missing = condition_track_for_asr(dir_.path() / "absent.wav", false, deps_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("failed to open meeting WAV for ASR conditioning: ")) << missing.error();
}

// 24000 samples take 48044 bytes with the header. Track and ballast together use 113580 of 131072
// bytes, which leaves too little for a copy of the same size; without the ballast about 83000 are
// free and it fits.
TEST_F(TrackConditioning, AFullDiskLeavesNoPartialOutputAndFreedSpaceLetsItSucceed) {
  testing::SmallDisk disk(dir_.path() / "small", 128 * 1024);
  // Skipped, not failed, where the machine can't provide such a disk.
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  const std::filesystem::path track = disk.folder() / "mic.wav";
  write_wav(track, std::vector<std::int16_t>(24000, 700));
  const std::filesystem::path ballast = disk.ballast(64 * 1024);
  auto failed = condition_track_for_asr(track, false, deps_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("No space left on device"), std::string::npos) << failed.error();
  EXPECT_FALSE(std::filesystem::exists(disk.folder() / "mic.asr.wav"));

  std::filesystem::remove(ballast);
  auto again = condition_track_for_asr(track, false, deps_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read_wav(*again), std::vector<std::int16_t>(24000, 700));
}

TEST_F(TrackConditioning, DetectionKnobsAreClamped) {
  struct Case {
    const char* name;
    // Settings are given as text; a null pointer stands for a setting that is not set.
    const char* threshold;
    const char* pad;
    const char* silence;
    float want_threshold;
    int want_pad;
    int want_silence;
  };
  // The two kinds of setting treat bad values differently. The threshold is pulled to the nearer
  // end of 0 to 1, so 1.7 becomes 1. A negative pad or silence falls back to its default of 250 or
  // 100 ms, while 0 is accepted as it is.
  const Case cases[] = {
      {"defaults", nullptr, nullptr, nullptr, 0.5f, 250, 100},
      {"negative threshold acts as 0", "-0.3", "0", "0", 0.0f, 0, 0},
      {"threshold above 1 acts as 1", "1.7", "40", "30", 1.0f, 40, 30},
      {"negative pad and silence fall back", "0.6", "-5", "-1", 0.6f, 250, 100},
  };
  for (const Case& c : cases) {
    // A null value clears the setting, which also serves to undo each case before the next.
    auto set = [](const char* key, const char* value) {
      ASSERT_TRUE(update_meeting_setting(key, value ? std::optional<std::string_view>(value) : std::nullopt));
    };
    set("TOLVANE_MEETING_VAD_THRESHOLD", c.threshold);
    set("TOLVANE_MEETING_VAD_SPEECH_PAD_MS", c.pad);
    set("TOLVANE_MEETING_VAD_MIN_SILENCE_MS", c.silence);
    SpeechDetectParams params = conditioning_detect_params();
    EXPECT_EQ(params.threshold, c.want_threshold) << c.name;
    EXPECT_EQ(params.speech_pad_ms, c.want_pad) << c.name;
    EXPECT_EQ(params.min_silence_duration_ms, c.want_silence) << c.name;
    // This and the overlap stay the same in every case, whatever the three settings say.
    EXPECT_EQ(params.min_speech_duration_ms, 250) << c.name;
    EXPECT_EQ(params.samples_overlap_s, 0.1f) << c.name;
    set("TOLVANE_MEETING_VAD_THRESHOLD", nullptr);
    set("TOLVANE_MEETING_VAD_SPEECH_PAD_MS", nullptr);
    set("TOLVANE_MEETING_VAD_MIN_SILENCE_MS", nullptr);
  }
}

// The two models are made alike but for the last argument, 20 against -20, so on the same block
// one must report speech and the other none.
TEST(SileroSpeechDetector, RunsAWrittenModel) {
  core::testing::TempFolder dir;
  const std::filesystem::path always = dir.path() / "always.bin";
  const std::filesystem::path never = dir.path() / "never.bin";
  ASSERT_TRUE(test_silero::write_silero(always.string(), test_silero::make_silero(7, 20.0f)));
  ASSERT_TRUE(test_silero::write_silero(never.string(), test_silero::make_silero(7, -20.0f)));
  std::vector<float> block(2 * 16000);
  // A fixed pattern between -0.25 and 0.2475, the same on every run.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>((i * 7919) % 200) / 400.0f - 0.25f;
  SpeechDetectParams params;
  // Takes away the cap on the length of a span.
  params.max_speech_duration_s = std::numeric_limits<float>::max();
  SileroSpeechDetector detector;

  auto speech = detector.detect(always, block, params);
  ASSERT_TRUE(speech.has_value()) << speech.error();
  ASSERT_FALSE(speech->empty());
  EXPECT_LE(speech->front().start_cs, speech->front().end_cs);
  // The detector pads its spans, so the last may end past the block; conditioning cuts it there.
  EXPECT_GT(speech->back().end_cs, 100.0f);

  // Uses the same detector object with another model, so a detector that held on to its first
  // model would fail here.
  auto silence = detector.detect(never, block, params);
  ASSERT_TRUE(silence.has_value()) << silence.error();
  EXPECT_TRUE(silence->empty());

  ASSERT_TRUE(support::write_file_atomic(dir.path() / "broken.bin", "not a model").has_value());
  auto broken = detector.detect(dir.path() / "broken.bin", block, params);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "could not load Silero VAD: Whisper returned a null pointer.");

  // The byte 0xff can't occur in UTF-8. The length of 8 covers the whole name, and since no such
  // file was created, the error shows that the path is checked before any attempt to load it.
  auto not_utf8 = detector.detect(dir.path() / std::string("bad\xff.bin", 8), block, params);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(), "Silero VAD model path is not UTF-8");
}

}  // namespace
}  // namespace hesk::meeting
