// The pieces of the one-position-per-audio-token decoders: the summed input rows, the delay
// embedding, the scaled norms and the column views of the scale tensor.
#include "speech-engine/blocks/causal_lm/per_token_audio.h"
#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace transcribe::causal_lm {
namespace {

using testing::GraphRunner;
using testing::Matrix;

TEST(PerTokenAudio, InputRowsAreTheEmbeddingOfEachIdPlusItsAudioRow) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, true);
  {
    const Matrix embedding = testing::random_hidden(5, 6);  // six tokens of width 8
    const Matrix audio = testing::random_hidden(9, 4);
    // Id 3 occurs twice, at rows 0 and 3, so the same embedding has to come out with two different
    // audio rows added.
    const std::vector<std::int32_t> ids{3, 0, 5, 3};
    GraphRunner g(sched);
    ggml_tensor* table = g.hidden(embedding, 6, 1);
    // The audio is [8, 2, 2] while the ids are a flat list of 4: id t belongs to utterance t / 2,
    // position t % 2.
    ggml_tensor* rows = g.hidden(audio, 2, 2);  // two utterances of two positions
    ggml_tensor* x = embed_with_audio(g.ctx(), table, g.i32(ids), rows);
    ASSERT_NE(x, nullptr);
    std::vector<float> out;
    // Runs before the refused call below, whose extra id tensor is part of no graph: run() uploads
    // every declared input, and that one would have no buffer.
    ASSERT_TRUE(g.run(x, out));
    for (std::size_t t = 0; t < ids.size(); ++t) {
      std::vector<float> expected(testing::kHidden);
      for (std::int32_t i = 0; i < testing::kHidden; ++i) expected[i] = embedding[ids[t]][i] + audio[t][i];
      testing::expect_close(testing::column(out, testing::kHidden, static_cast<std::int64_t>(t)), expected, 1e-6f,
                            "row " + std::to_string(t));
    }
    // Audio rows that do not match the ids give nothing.
    EXPECT_EQ(embed_with_audio(g.ctx(), table, g.i32({1, 2, 3}), rows), nullptr);
  }
  // The inner block has ended by now, so the runner's destructor, which resets the scheduler, ran
  // while the scheduler still existed.
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
}

TEST(PerTokenAudio, DelayEmbeddingHoldsCosinesThenSines) {
  const std::vector<float> inv_freq{1.0f, 0.5f, 0.25f};
  // Three frequencies fill three cosines and three sines, which leaves one element over in a width
  // of 7.
  const std::vector<float> t = delay_embedding(inv_freq, 6, 7);
  ASSERT_EQ(t.size(), 7u);
  for (std::size_t i = 0; i < inv_freq.size(); ++i) {
    EXPECT_FLOAT_EQ(t[i], static_cast<float>(std::cos(6.0 * inv_freq[i]))) << i;
    EXPECT_FLOAT_EQ(t[3 + i], static_cast<float>(std::sin(6.0 * inv_freq[i]))) << i;
  }
  EXPECT_EQ(t[6], 0.0f);  // an odd width leaves its last element at zero
  // Delay 0 gives cos 0 = 1 and sin 0 = 0 at every frequency.
  EXPECT_EQ(delay_embedding(inv_freq, 0, 6), (std::vector<float>{1, 1, 1, 0, 0, 0}));
}

TEST(PerTokenAudio, NormsAreScaledByOnePlusTheModulation) {
  std::vector<float> a{0.5f, -1.0f, 2.0f, 0.0f};
  ASSERT_TRUE(scale_norms(a, {{2.0f, 3.0f}, {4.0f, 5.0f}}));
  // The list runs through the norms in order: (1 + 0.5) * 2 = 3, (1 - 1) * 3 = 0, (1 + 2) * 4 =
  // 12, (1 + 0) * 5 = 5.
  EXPECT_EQ(a, (std::vector<float>{3.0f, 0.0f, 12.0f, 5.0f}));
  std::vector<float> short_list{1.0f};
  EXPECT_FALSE(scale_norms(short_list, {{2.0f, 3.0f}}));
  // Three values match the total of 2 + 1, so it is the unequal norm lengths that must be refused.
  std::vector<float> ragged{1.0f, 1.0f, 1.0f};
  EXPECT_FALSE(scale_norms(ragged, {{2.0f, 3.0f}, {4.0f}}));
}

TEST(PerTokenAudio, ScaleColumnIsTheLayersSlice) {
  ggml_init_params params{ggml_tensor_overhead() * 8, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* all = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
  ggml_tensor* c = scale_column(ctx, all, 2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ne[0], 8);
  // Column 2 starts after two columns of 8 floats, at byte 64; the view needs no data to be
  // checked.
  EXPECT_EQ(c->view_offs, 2 * 8 * sizeof(float));
  EXPECT_EQ(scale_column(ctx, all, 3), nullptr);
  EXPECT_EQ(scale_column(ctx, all, -1), nullptr);
  ggml_free(ctx);
}

}  // namespace
}  // namespace transcribe::causal_lm
