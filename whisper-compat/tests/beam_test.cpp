// Beam search on the network of tiny random-weight models: the winning beam's tokens and every
// figure of them, bit for bit as the decoder gave them when each beam ran a pass of its own, under
// each kernel family, attention form, weight type, thread count and beam count, with beams ending
// early and beams drawing their candidates; and the beams' slots across a reordering.

#include "whisper-compat/detail/beam_slots.h"
#include "whisper-compat/tests/compat_fixture.h"

#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/tests/helpers/vec_level_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace compat_test {
namespace {

using transcribe::testing::TempDir;

// FNV-1a over the bytes of the values added.
struct FigureHash {
  std::uint64_t value = 14695981039346656037ull;
  template <typename T>
  void add(const T& v) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    for (unsigned char b : bytes) {
      value = (value ^ b) * 1099511628211ull;
    }
  }
};

// The times of every segment and each kept token with its figures.
std::uint64_t decoded_hash(whisper_state* state, std::string& ids) {
  FigureHash h;
  ids.clear();
  for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
    h.add(whisper_full_get_segment_t0_from_state(state, i));
    h.add(whisper_full_get_segment_t1_from_state(state, i));
    for (int j = 0; j < whisper_full_n_tokens_from_state(state, i); ++j) {
      const whisper_token_data t = whisper_full_get_token_data_from_state(state, i, j);
      ids += " " + std::to_string(t.id);
      for (float v : {t.p, t.plog, t.pt, t.ptsum}) {
        h.add(v);
      }
      for (std::int64_t v : {std::int64_t{t.id}, std::int64_t{t.tid}, t.t0, t.t1}) {
        h.add(v);
      }
    }
  }
  return h.value;
}

constexpr std::int32_t kBeamEndOfText = 50256;
// A token the beams of the seed-23 models repeat for several steps.
constexpr std::int32_t kBeamRepeated = 35063;

// Width 32, three decoder layers (two would turn timestamps off), a 64-position decoder: 28 steps.
test_whisper::TinyWhisper beam_model(ggml_type matrix_type, bool ending) {
  test_whisper::Geometry g;
  g.n_mels = 80;
  g.d_model = 32;
  g.enc_heads = 2;
  g.dec_heads = 2;
  g.enc_layers = 1;
  g.dec_layers = 3;
  g.n_audio_ctx = 1500;
  g.n_text_ctx = 64;
  g.n_vocab = 51864;
  g.matrix_type = matrix_type;
  g.conv_type = GGML_TYPE_F32;
  g.seed = 23;
  test_whisper::TinyWhisper model = test_whisper::make_tiny_whisper(g);
  if (ending) {
    // End-of-text becomes the likelier twin of the repeated token, so beams end at different steps.
    copy_row(model, kBeamEndOfText, kBeamRepeated, 1.001f);
  }
  return model;
}

constexpr ggml_type kF32 = GGML_TYPE_F32;
constexpr ggml_type kF16 = GGML_TYPE_F16;

struct BeamDecodeCase {
  const char* name;
  ggml_type matrix_type;
  bool flash;
  int beam_size;
  bool ending;
  bool timestamps;
  float temperature;  // above 0, the beams draw their candidates
  // Hashes of the per-beam decoder's results (commit 88e719f, which ran one decoder pass per beam
  // per step), by kernel family: portable, AVX2, AVX-512. Each was the same at every thread count
  // below.
  std::uint64_t expected[3];
};

TEST(BeamSearch, SameTokensAndFiguresAsOnePassPerBeam) {
  const BeamDecodeCase cases[] = {
      {"f32_flash_5", kF32, true, 5, false, false, 0.0f, {0xad2c85227079171f, 0x0e8ace81af8dd514, 0x7c88975d4b4cb9cf}},
      {"f32_plain_5", kF32, false, 5, false, false, 0.0f, {0x3c545088eb118348, 0xdcb9b3bd0040319a, 0x87ca195f44ff7b09}},
      {"f16_flash_5", kF16, true, 5, false, false, 0.0f, {0x30c084cdaed751c9, 0xe8d7f7a659df11e6, 0xacc11a7b78f0fcb1}},
      {"f32_flash_8", kF32, true, 8, false, false, 0.0f, {0xad2c85227079171f, 0x0e8ace81af8dd514, 0x7c88975d4b4cb9cf}},
      {"f32_end_5", kF32, true, 5, true, false, 0.0f, {0x492cb499e9fa14ae, 0xba40ff91c4f8114b, 0x88955b488982b772}},
      {"f32_drawn_5", kF32, true, 5, false, false, 0.6f, {0x0d661753915b08ae, 0x29b9c188f6808c22, 0x94cdfd2324fe538d}},
      {"f16_ts_end_4", kF16, false, 4, true, true, 0.0f, {0xad806bfcec72576f, 0x7bdf3164f35fefa1, 0x6a19fee79ada5caa}},
  };
  TempDir dir;
  const std::vector<float> audio = tones(20 * 16000);
  const int best_level = std::min(ggml_compat_vec_level_supported(), 2);
  for (const BeamDecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_model(dir, beam_model(c.matrix_type, c.ending), std::string(c.name) + ".bin");
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    cp.flash_attn = c.flash;
    ContextPtr ctx(whisper_init_from_file_with_params(path.c_str(), cp));
    ASSERT_NE(ctx, nullptr);
    for (int level = 0; level <= best_level; ++level) {
      const ggml_test::VecLevelLimit limit(level);
      // Every thread count on the family that runs by default, two on the others.
      const std::vector<int> thread_counts =
          level == best_level ? std::vector<int>{1, 2, 3, 4, 8} : std::vector<int>{1, 3};
      for (int threads : thread_counts) {
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
        p.beam_search.beam_size = c.beam_size;
        p.temperature = c.temperature;
        p.greedy.best_of = c.beam_size;  // the number of beams above temperature 0
        p.temperature_inc = 0.0f;
        p.no_timestamps = !c.timestamps;
        p.print_progress = false;
        p.n_threads = threads;
        // A state of its own, so the draws start from the same seeds every time.
        whisper_state* state = whisper_init_state(ctx.get());
        ASSERT_NE(state, nullptr);
        const int status = whisper_full_with_state(ctx.get(), state, p, audio.data(), static_cast<int>(audio.size()));
        std::string ids;
        const std::uint64_t got = decoded_hash(state, ids);
        whisper_free_state(state);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(got, c.expected[level])
            << "family " << level << ", " << threads << " threads: got 0x" << std::hex << got << " for" << ids;
      }
    }
  }
}

struct SlotCase {
  const char* name;
  std::vector<int> slots;
  int n_slots;
  std::vector<whisper_compat::SlotMove> moves;
  std::vector<int> expected;
  std::vector<std::pair<int, int>> copies;  // (from, to)
};

TEST(BeamSearch, SlotsMoveWithTheirSequencesAndOnlySharedOnesAreCopied) {
  using whisper_compat::kNoRows;
  using whisper_compat::kPromptRows;
  const SlotCase cases[] = {
      {"first step: every beam copies the prompt",
       {kPromptRows, kPromptRows, kPromptRows},
       3,
       {{0, 0}, {1, 0}, {2, 1}},
       {0, 1, 2},
       {{kPromptRows, 0}, {kPromptRows, 1}, {kPromptRows, 2}}},
      {"each beam continues its own", {2, 0, 1}, 3, {{0, 0}, {1, 1}, {2, 2}}, {2, 0, 1}, {}},
      {"a swap moves no rows", {0, 1}, 2, {{0, 1}, {1, 0}}, {1, 0}, {}},
      {"a shared sequence is copied into the slot nobody continues",
       {0, 1, 2},
       3,
       {{0, 2}, {1, 2}, {2, 0}},
       {2, 1, 0},
       {{2, 1}}},
      {"an ended beam frees its slot", {0, 1, 2}, 3, {{1, 2}, {2, 2}}, {kNoRows, 2, 0}, {{2, 0}}},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<whisper_compat::SlotCopy> copies;
    EXPECT_EQ(whisper_compat::reorder_slots(c.slots, c.n_slots, c.moves, copies), c.expected);
    std::vector<std::pair<int, int>> got;
    for (const whisper_compat::SlotCopy& copy : copies) {
      got.emplace_back(copy.from, copy.to);
    }
    EXPECT_EQ(got, c.copies);
  }
}

}  // namespace
}  // namespace compat_test
