// The decoder graphs against each other: a prefill followed by one step gives the logits of one
// longer prefill (flash and soft-max), and F16 or Q8_0 weights stay close to F32 through the
// encoder and projector.
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/granite/granite_decoder_graph.h"
#include "speech-engine/families/granite/tests/granite_fixture.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace granite_test {
namespace {

using transcribe::granite::GraniteSession;

// Returns the logits of a whole prompt run in one pass. The number of audio positions is what the
// prefix and suffix leave over: 7 ids with a prefix of 2 and a suffix of 2 give 3. The run also
// fills s.kv, which a later step_logits call on the same session reads.
std::vector<float> prefill_logits(GraniteSession& s, const std::vector<std::int32_t>& ids, std::int32_t prefix,
                                  std::int32_t suffix, const std::vector<float>& audio, bool flash) {
  const auto& m = s.granite();
  const auto T = static_cast<std::int32_t>(ids.size());
  const std::int32_t n_audio = T - prefix - suffix;
  EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(&s, 64), TRANSCRIBE_OK);
  const auto g =
      transcribe::granite::decoder(s.graph_ctx, m.weights, m.hparams, s.kv, T, n_audio, prefix, suffix, flash);
  // Empty logits report a graph that could not be built. The caller sees it as a size mismatch or
  // an empty vector instead of a null dereference here.
  if (g.graph == nullptr) return {};
  // The scheduler still holds the allocation of the previous graph, so it is reset first. Input
  // tensors have no storage until the allocation succeeds, which is why all uploads come after it.
  ggml_backend_sched_reset(s.sched);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
  std::vector<std::int32_t> positions(static_cast<std::size_t>(T));
  for (std::int32_t i = 0; i < T; ++i) positions[static_cast<std::size_t>(i)] = i;
  const std::vector<ggml_fp16_t> mask = transcribe::causal_lm::causal_mask_f16(T);
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(std::int32_t));
  // The byte count comes from the graph tensor and not from the vector, so the caller must supply
  // at least as many floats as the tensor holds or the copy reads past the end.
  ggml_backend_tensor_set(g.audio, audio.data(), 0, ggml_nbytes(g.audio));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> logits(static_cast<std::size_t>(m.hparams.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return logits;
}

// Runs a single token on top of what an earlier prefill left in s.kv. The session must therefore
// have been prefilled for every position below the one given, and position must be less than n_ctx
// because it indexes the mask.
std::vector<float> step_logits(GraniteSession& s, std::int32_t token, std::int32_t position, bool flash) {
  const auto& m = s.granite();
  EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(&s, 32), TRANSCRIBE_OK);
  const auto g = transcribe::granite::step(s.graph_ctx, m.weights, m.hparams, s.kv, s.kv.n_ctx, flash);
  if (g.graph == nullptr) return {};
  ggml_backend_sched_reset(s.sched);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(s.kv.n_ctx),
                                ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  // The token sees itself as well as its past, so the bound is inclusive: position 6 opens cells 0
  // to 6 and leaves the rest at minus infinity, which hides stale or unused cache cells.
  for (std::int32_t j = 0; j <= position; ++j) mask[static_cast<std::size_t>(j)] = ggml_fp32_to_fp16(0.0f);
  // The same number is uploaded twice in two widths: 64 bits for the cache row and 32 bits for the
  // position.
  const std::int64_t row = position;
  ggml_backend_tensor_set(g.input_id, &token, 0, sizeof(token));
  ggml_backend_tensor_set(g.position, &position, 0, sizeof(position));
  ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> logits(static_cast<std::size_t>(m.hparams.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return logits;
}

TEST(GraniteDecoderGraphs, PrefillThenStepEqualsOneLongerPrefill) {
  transcribe::testing::TempDir dir;
  test_granite::Geometry g;
  g.seed = 9;
  ModelPtr model = load_ok(dir, test_granite::make_tiny_granite(g));
  ASSERT_TRUE(model);
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    SessionPtr session = open_session(model.get());
    GraniteSession& s = as_granite(session.get());
    ASSERT_TRUE(transcribe::granite::ensure_sched(s));
    // These tests drive the graphs directly instead of through transcribe_run, so scheduler and
    // cache are set up by hand before the first graph.
    ASSERT_TRUE(
        transcribe::causal_lm::kv_init(s.kv, model->primary_backend, 32, g.kv_heads, g.head_dim, g.dec_layers, 0));
    const std::vector<float> audio = test_audio(3 * g.hidden, 4);
    // Two prefix ids, three audio slots holding 0, and two suffix ids. The three slots match the
    // three frames of width g.hidden in audio.
    const std::vector<std::int32_t> longer{5, 9, 0, 0, 0, 12, 40};
    const std::vector<float> want = prefill_logits(s, longer, 2, 2, audio, flash);
    const std::vector<std::int32_t> shorter(longer.begin(), longer.end() - 1);
    // Dropping the last id also shortens the suffix to 1, so 6 - 2 - 1 still gives 3 audio
    // positions. This prefill must come directly before the step, whose token 40 then takes
    // position 6.
    ASSERT_FALSE(prefill_logits(s, shorter, 2, 1, audio, flash).empty());
    const std::vector<float> got = step_logits(s, longer.back(), 6, flash);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(worst_error(got, want, 1e-3, 1e-3), 1.0);
  }
}

TEST(GraniteDecoderGraphs, FlashAndSoftMaxRunsAgree) {
  transcribe::testing::TempDir dir;
  test_granite::Geometry g;
  g.seed = 5;
  ModelPtr model = load_ok(dir, test_granite::make_tiny_granite(g));
  ASSERT_TRUE(model);
  std::vector<std::string> texts;
  const std::vector<float> pcm = test_audio(kSecond);
  for (const bool flash : {true, false}) {
    SessionPtr session = open_session(model.get());
    // The switch is set after the session opens and before the run, so the run builds its decoder
    // graphs with it.
    as_granite(session.get()).dec_flash = flash;
    const transcribe_run_params params = default_run_params();
    const transcribe_status status = transcribe_run(session.get(), pcm.data(), kSecond, &params);
    ASSERT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    texts.push_back(session->text);
    EXPECT_FALSE(session->text.empty());
  }
  EXPECT_EQ(texts[0], texts[1]);
}

TEST(GraniteEncoderProjector, QuantisedWeightsStayCloseToF32) {
  const std::vector<float> pcm = test_audio(kSecond);
  std::vector<float> reference;
  // F32 has to stay first, since its pass stores the reference that the other two are compared
  // with.
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    transcribe::testing::TempDir dir;
    test_granite::Geometry g;
    g.seed = 5;
    g.matrix_type = type;
    g.prj_hidden = 32;  // Q8_0 rows are whole blocks of 32
    g.enc_hidden = 32;
    g.hidden = 32;
    g.intermediate = 32;
    g.dec_heads = 4;
    g.rig = test_granite::hello_rig();
    ModelPtr model = load_ok(dir, test_granite::make_tiny_granite(g));
    ASSERT_TRUE(model);
    SessionPtr session = open_session(model.get());
    const transcribe_run_params params = default_run_params();
    ASSERT_EQ(transcribe_run(session.get(), pcm.data(), kSecond, &params), TRANSCRIBE_OK);
    const std::vector<float>& audio = as_granite(session.get()).audio;
    if (type == GGML_TYPE_F32) {
      // This is a copy because audio refers into a session that is destroyed at the end of the
      // pass.
      reference = audio;
      continue;
    }
    ASSERT_EQ(audio.size(), reference.size());
    EXPECT_LE(worst_error(audio, reference, 0.1, 0.1), 1.0);
  }
}

}  // namespace
}  // namespace granite_test
