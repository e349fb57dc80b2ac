// Voice-activity detection with the shipped model, converted from the published weights, on a
// recorded English clip with quiet noise or silence around it: speech segments over the words and
// none over the rest.

#include "whisper-compat/include/whisper.h"

#include "testing/system_parts/skip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace compat_test::real_silero {

// "go forward ten meters", 16 kHz signed 16-bit mono; the words run from about 0.45 s to 2.40 s.
constexpr const char* kClip = "/usr/share/pocketsphinx/test/data/goforward.raw";
// Seconds from the start of the clip; make_scene shifts them to where each copy lands.
constexpr double kWordsStart = 0.45;
constexpr double kWordsEnd = 2.40;
constexpr int kRate = 16000;

struct ContextFree {
  void operator()(whisper_vad_context* v) const noexcept { whisper_vad_free(v); }
};
// The segment list is an object of its own, freed apart from the context that produced it.
struct SegmentsFree {
  void operator()(whisper_vad_segments* s) const noexcept { whisper_vad_free_segments(s); }
};

// Gives an empty vector when the file cannot be opened; the fixture's length check then stops the
// test.
std::vector<float> read_clip() {
  std::ifstream in(kClip, std::ios::binary);
  std::vector<float> samples;
  std::int16_t s = 0;
  // A read of fewer than two bytes fails the stream, so a stray last byte is dropped. The bytes
  // are taken in the machine's own order.
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) {
    // Scales to -1 up to just under 1: -32768 becomes exactly -1.0.
    samples.push_back(static_cast<float>(s) / 32768.0f);
  }
  return samples;
}

// The clip twice with `amplitude` uniform noise (0: digital silence) before, between and after.
struct Scene {
  std::vector<float> audio;
  std::vector<std::pair<double, double>> words;  // seconds
};

Scene make_scene(const std::vector<float>& clip, float amplitude) {
  // A fixed seed gives the same noise on each run, so the bounds below do not meet fresh
  // randomness.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-amplitude, amplitude);
  Scene scene;
  const double clip_s = static_cast<double>(clip.size()) / kRate;
  auto quiet = [&](double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * kRate); ++i)
      scene.audio.push_back(amplitude > 0 ? noise(rng) : 0.0f);
  };
  quiet(1.5);
  for (int copy = 0; copy < 2; ++copy) {
    // Taken from the audio laid down so far. For the first copy it is 1.5 s, which puts its words
    // at 1.95 to 3.90 s.
    const double at = static_cast<double>(scene.audio.size()) / kRate;
    scene.words.emplace_back(at + kWordsStart, at + kWordsEnd);
    scene.audio.insert(scene.audio.end(), clip.begin(), clip.end());
    // The pauses add up to 1.5 + 2.0 + 1.5 = 5.0 s, the constant in the length check below; change
    // them together.
    quiet(copy == 0 ? 2.0 : 1.5);
  }
  EXPECT_NEAR(static_cast<double>(scene.audio.size()) / kRate, 5.0 + 2 * clip_s, 0.01);
  return scene;
}

// Gives each test its own detector context and the clip. A missing model file is a failure,
// because the build makes it; a missing clip only skips the test, because it comes from a system
// package.
class RealSileroModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(TOLVANE_SILERO_MODEL_FILE))
        << TOLVANE_SILERO_MODEL_FILE << " is built with the tree (target silero-model)";
    if (!std::filesystem::exists(kClip)) SKIP_WITHOUT_SYSTEM_PART("no recorded clip (Debian's pocketsphinx-testdata)");
    clip_ = read_clip();
    // Makes sure the clip reaches past kWordsEnd, or the word spans would lie partly over the
    // pause that follows.
    ASSERT_GT(clip_.size(), static_cast<std::size_t>(2.5 * kRate));
    vad_.reset(whisper_vad_init_from_file_with_params(TOLVANE_SILERO_MODEL_FILE, whisper_vad_default_context_params()));
    ASSERT_NE(vad_, nullptr);
  }

  std::vector<float> clip_;
  std::unique_ptr<whisper_vad_context, ContextFree> vad_;
};

TEST_F(RealSileroModel, SpeechSegmentsCoverTheWordsAndNothingElse) {
  for (float amplitude : {0.0f, 0.01f}) {
    SCOPED_TRACE("noise amplitude " + std::to_string(amplitude));
    const Scene scene = make_scene(clip_, amplitude);
    std::unique_ptr<whisper_vad_segments, SegmentsFree> segments(whisper_vad_segments_from_samples(
        vad_.get(), whisper_vad_default_params(), scene.audio.data(), static_cast<int>(scene.audio.size())));
    ASSERT_NE(segments, nullptr);
    // Fatal, because the loop below reads segments 0 and 1 and pairs them with the two word spans.
    ASSERT_EQ(whisper_vad_segments_n_segments(segments.get()), 2);
    for (int i = 0; i < 2; ++i) {
      // Ticks are hundredths of a second; the bounds allow the default 30 ms padding and a chunk.
      const double t0 = whisper_vad_segments_get_segment_t0(segments.get(), i) / 100.0;
      const double t1 = whisper_vad_segments_get_segment_t1(segments.get(), i) / 100.0;
      const auto [start, end] = scene.words[static_cast<std::size_t>(i)];
      // For the first copy the start must fall in 1.65 to 2.10 s and the end in 3.60 to 4.20 s.
      // The start may be less late than early, so that the first word is not clipped.
      EXPECT_GE(t0, start - 0.3) << "segment " << i;
      EXPECT_LE(t0, start + 0.15) << "segment " << i;
      EXPECT_GE(t1, end - 0.3) << "segment " << i;
      EXPECT_LE(t1, end + 0.3) << "segment " << i;
    }

    // Chunk by chunk: speech over the words, nothing near the threshold away from them.
    const int n = whisper_vad_n_probs(vad_.get());
    // Rounded up: a last partial chunk gets a probability too.
    ASSERT_EQ(n, static_cast<int>((scene.audio.size() + 511) / 512));
    int speech_chunks = 0;
    int speech_hits = 0;
    for (int c = 0; c < n; ++c) {
      // A chunk is 512 samples or 32 ms, so chunk 100 covers 3.200 to 3.232 s.
      const double from = c * 512.0 / kRate;
      const double to = from + 512.0 / kRate;
      const float p = whisper_vad_probs(vad_.get())[c];
      bool near_words = false;
      bool inside_words = false;
      for (const auto& [start, end] : scene.words) {
        // Near means touching a span widened by 0.3 s; inside means lying wholly in a span
        // narrowed by 0.1 s. Chunks between the two are left unjudged, since the word edges are
        // only roughly known.
        near_words = near_words || (to > start - 0.3 && from < end + 0.3);
        inside_words = inside_words || (from >= start + 0.1 && to <= end - 0.1);
      }
      if (!near_words) {
        EXPECT_LT(p, 0.2f) << "chunk at " << from << " s";
      }
      if (inside_words) {
        ++speech_chunks;
        speech_hits += p >= 0.5f ? 1 : 0;
      }
    }
    // Each narrowed span lasts 1.75 s and holds 53 or 54 whole chunks, so both together pass 80
    // easily. Without this check the ratio below could hold with no chunks at all.
    EXPECT_GT(speech_chunks, 80);
    // One chunk in ten may miss, as speech has short weak spots.
    EXPECT_GE(speech_hits, speech_chunks * 9 / 10);
  }
}

TEST_F(RealSileroModel, NoSpeechGivesNoSegments) {
  for (float amplitude : {0.0f, 0.01f, 0.05f}) {
    SCOPED_TRACE("noise amplitude " + std::to_string(amplitude));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-amplitude, amplitude);
    std::vector<float> audio(4 * kRate);
    for (float& s : audio) s = amplitude > 0 ? noise(rng) : 0.0f;
    std::unique_ptr<whisper_vad_segments, SegmentsFree> segments(whisper_vad_segments_from_samples(
        vad_.get(), whisper_vad_default_params(), audio.data(), static_cast<int>(audio.size())));
    // Null means the call failed, which must not pass for an empty result.
    ASSERT_NE(segments, nullptr);
    EXPECT_EQ(whisper_vad_segments_n_segments(segments.get()), 0);
  }
}

}  // namespace compat_test::real_silero
