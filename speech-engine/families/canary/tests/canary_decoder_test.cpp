// The decoder graphs over the caches a run leaves, against a plain-loop decoder: the prompt pass,
// one more token after it (prefill + step = longer prefill), the windowed step graph, soft-max
// and flash attention, F32 and F16 caches; then the cache report and the builders' refusals.
#include "speech-engine/families/canary/canary_decoder.h"
#include "speech-engine/blocks/encdec/tests/attention_reference.h"
#include "speech-engine/families/canary/tests/canary_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace canary_test {
namespace {

namespace plain = transcribe::encdec_test;
using test_canary::Geometry;
using test_canary::make_tiny_canary;
using test_canary::TinyCanary;
using test_canary::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Normalises each run of d values on its own: subtract the mean, divide by the deviation, then
// scale by w and shift by b. The variance divides by d, not d - 1, and 1e-5 is added under the
// root so a constant column does not divide by zero. For d = 2 and a column {1, 3}, the mean is 2
// and the variance 1, giving about {-1, 1} before w and b. Sums are kept in double to hold
// rounding below the test tolerances.
std::vector<float> layer_norm(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b,
                              int d) {
  std::vector<float> y(x.size());
  for (std::size_t col = 0; col < x.size() / static_cast<std::size_t>(d); ++col) {
    double mean = 0.0, var = 0.0;
    for (int i = 0; i < d; ++i) mean += x[col * d + i];
    mean /= d;
    for (int i = 0; i < d; ++i) var += (x[col * d + i] - mean) * (x[col * d + i] - mean);
    var /= d;
    for (int i = 0; i < d; ++i) {
      y[col * d + i] = static_cast<float>((x[col * d + i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i]);
    }
  }
  return y;
}

// The residual addition; y must hold at least as many values as x.
void add_into(std::vector<float>& x, const std::vector<float>& y) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// Logits [V, n] of the decoder over `tokens` at positions 0 .. n - 1, by definition.
std::vector<float> reference_logits(const TinyCanary& m, const std::vector<std::int32_t>& tokens,
                                    const std::vector<float>& encoder, int t_enc) {
  const Geometry& g = m.geometry;
  const int d = g.dec_d_model;
  const int n = static_cast<int>(tokens.size());
  // Returns a copy of the stored values, since the plain auto return type drops the reference.
  // Repeated calls are affordable because the model is tiny.
  auto v = [&](const std::string& name) { return m.at(name).values; };
  const std::vector<float> embed = v("dec.embed.token.weight");
  const std::vector<float> pos = v("dec.embed.pos_enc");
  std::vector<float> x(static_cast<std::size_t>(d * n));
  // Token ids index rows of the embedding, each d contiguous values. The position row is t itself,
  // so this reference always starts at position 0, and a later step is checked against a longer
  // sequence.
  for (int t = 0; t < n; ++t)
    for (int i = 0; i < d; ++i) x[t * d + i] = embed[tokens[t] * d + i] + pos[t * d + i];
  x = layer_norm(x, v("dec.embed.norm.weight"), v("dec.embed.norm.bias"), d);
  // Token t may see itself and everything before it: for n = 3 the visible counts are 1, 2, 3.
  std::vector<int> visible(static_cast<std::size_t>(n));
  for (int t = 0; t < n; ++t) visible[t] = t + 1;
  const std::vector<float> causal = plain::prefix_mask(visible, n);
  for (int l = 0; l < g.dec_layers; ++l) {
    const std::string p = "dec.layer." + std::to_string(l) + ".";
    auto lin = [&](const std::string& name, const std::vector<float>& in, int d_in, int d_out, int cols) {
      return plain::linear(v(p + name + ".weight"), v(p + name + ".bias"), in, d_in, d_out, cols);
    };
    std::vector<float> y = layer_norm(x, v(p + "norm1.weight"), v(p + "norm1.bias"), d);
    // Queries, keys and values all come from the normalised input, while the residual below is
    // added to the input before normalisation.
    std::vector<float> a = plain::attention(lin("self_attn.q", y, d, d, n), lin("self_attn.k", y, d, d, n),
                                            lin("self_attn.v", y, d, d, n), causal, d, g.dec_heads, n, n);
    add_into(x, lin("self_attn.o", a, d, d, n));
    y = layer_norm(x, v(p + "norm2.weight"), v(p + "norm2.bias"), d);
    // Keys and values are projected from the encoder output, so their count is t_enc instead of n.
    // The empty mask leaves every encoder frame visible to every token.
    a = plain::attention(lin("cross_attn.q", y, d, d, n), lin("cross_attn.k", encoder, d, d, t_enc),
                         lin("cross_attn.v", encoder, d, d, t_enc), {}, d, g.dec_heads, n, t_enc);
    add_into(x, lin("cross_attn.o", a, d, d, n));
    y = layer_norm(x, v(p + "norm3.weight"), v(p + "norm3.bias"), d);
    y = lin("ffn.up", y, d, g.dec_d_ff, n);
    // Anything other than "relu" takes x * sigmoid(x), so "swish" and "silu" share one formula
    // here.
    for (float& e : y) e = g.activation == "relu" ? std::max(e, 0.0f) : e / (1.0f + std::exp(-e));
    add_into(x, lin("ffn.down", y, g.dec_d_ff, d, n));
  }
  x = layer_norm(x, v("dec.norm.weight"), v("dec.norm.bias"), d);
  return plain::linear(v("dec.head.weight"), v("dec.head.bias"), x, d, g.vocab_size, n);
}

// A session after one run: its caches hold the cross keys and values of the utterance.
struct RunRig {
  // Loads the model, opens a session and runs it once on test audio, because decode and step need
  // the cross-attention caches, T_enc and encoder output that a run leaves. The status is kept
  // instead of asserted: gtest's fatal assertions cannot be used in a constructor, so each test
  // has to check it.
  RunRig(const TinyCanary& tiny, std::int32_t precision, bool flash) {
    model = load_ok(dir, tiny);
    session = open_session(model.get(), 2, precision);
    s().dec_flash = flash;
    const std::vector<float> audio = test_audio(9000);
    status = transcribe_run(session.get(), audio.data(), 9000, nullptr);
  }
  transcribe::canary::CanarySession& s() { return as_canary(session.get()); }
  const transcribe::canary::CanaryModel& m() { return as_canary(model.get()); }

  // Logits [V, n] of the n-token graph at n_past.
  std::vector<float> decode(const std::vector<std::int32_t>& tokens, std::int32_t n_past) {
    // Rebuilds the compute context, then follows the order ggml requires: build the graph, reset
    // the scheduler, allocate, fill the inputs, compute, read back. Inputs cannot be set earlier,
    // as their tensors have no memory before allocation. The call also writes the tokens'
    // self-attention rows into the cache from n_past on, so calls on one rig depend on their
    // order.
    auto& session_ = s();
    const int n = static_cast<int>(tokens.size());
    EXPECT_TRUE(transcribe::canary::new_compute_ctx(session_, 4u << 20));
    const auto g =
        transcribe::canary::build_decoder_graph_kv(session_.compute_ctx, m().tensors, m().hparams, session_.kv_cache, n,
                                                   n_past, session_.kv_cache.T_enc, false, session_.dec_flash);
    if (g.graph == nullptr) return {};
    ggml_backend_sched_reset(session_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(session_.sched, g.graph));
    std::vector<std::int32_t> positions(static_cast<std::size_t>(n));
    // Positions continue from the tokens already cached: two tokens at n_past 9 get positions 9
    // and 10.
    for (int i = 0; i < n; ++i) positions[i] = n_past + i;
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    // The builder creates no mask for a single token, which may look at every cached row and
    // itself.
    if (g.causal_mask != nullptr) {
      std::vector<float> mask(static_cast<std::size_t>((n_past + n) * n), 0.0f);
      // Row r belongs to the new token at n_past + r and hides the columns after it. With n_past =
      // 0 and n = 3, row 0 hides columns 1 and 2, row 1 hides column 2 and row 2 hides nothing.
      // Cached columns below n_past stay visible.
      for (int r = 0; r < n; ++r)
        for (int c = n_past + r + 1; c < n_past + n; ++c) mask[r * (n_past + n) + c] = -1e9f;
      ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(session_.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits(static_cast<std::size_t>(ggml_nelements(g.logits_raw)));
    ggml_backend_tensor_get(g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
    return logits;
  }

  // The windowed step graph's prediction for `token` at n_past (rows 0 .. n_past visible).
  std::int32_t step(std::int32_t token, std::int32_t n_past) {
    auto& session_ = s();
    EXPECT_TRUE(transcribe::canary::new_compute_ctx(session_, 8u << 20));
    // The window spans the whole cache, so the graph's shape does not depend on n_past; only the
    // inputs set below say which row is written and which rows are visible.
    const std::int32_t window = session_.kv_cache.n_ctx;
    const auto g =
        transcribe::canary::build_step_graph(session_.compute_ctx, m().tensors, m().hparams, session_.kv_cache, window,
                                             session_.kv_cache.T_enc, session_.dec_flash);
    if (g.graph == nullptr) return -1;
    ggml_backend_sched_reset(session_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(session_.sched, g.graph));
    // The row index is passed as a 64-bit integer while the position is a 32-bit one, so it needs
    // a variable of its own for the byte count to match.
    const std::int64_t row = n_past;
    ggml_backend_tensor_set(g.token_id, &token, 0, sizeof(token));
    ggml_backend_tensor_set(g.pos_id, &n_past, 0, sizeof(n_past));
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
    // Unlike the mask in decode, this one is half precision and uses minus infinity. Rows after
    // n_past must be hidden because the window also covers rows that are unused or left over from
    // earlier decoding. For n_past = 9, entries 0 to 9 become zero: the nine cached rows and the
    // token's own.
    std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(window), ggml_fp32_to_fp16(-INFINITY));
    for (std::int32_t i = 0; i <= n_past; ++i) mask[static_cast<std::size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_EQ(ggml_backend_sched_graph_compute(session_.sched, g.graph), GGML_STATUS_SUCCESS);
    std::int32_t out = -1;
    ggml_backend_tensor_get(g.argmax, &out, 0, sizeof(out));
    return out;
  }

  // Members are destroyed in reverse order, so the session goes before the model it was opened on,
  // and the directory goes last.
  TempDir dir;
  ModelPtr model;
  SessionPtr session;
  transcribe_status status = TRANSCRIBE_OK;
};

// The logits of one token: with a vocabulary of V, index 9 gives elements 9 * V up to 10 * V.
std::vector<float> column(const std::vector<float>& logits, int vocab, int index) {
  return {logits.begin() + index * vocab, logits.begin() + (index + 1) * vocab};
}

// The three checks build on each other. The nine-token prompt fills self-attention rows 0 to 8,
// the next decode adds row 9 on top of them, and the window step writes row 9 again with the same
// token. Running them in another order would compare against the wrong cache contents.
TEST(CanaryDecoder, PromptAndStepsMatchThePlainLoopDecoder) {
  const std::vector<std::int32_t> prompt = {Vocab::start_of_context,
                                            Vocab::start_of_transcript,
                                            Vocab::emotion,
                                            Vocab::en,
                                            Vocab::de,
                                            Vocab::pnc,
                                            Vocab::noitn,
                                            Vocab::notimestamp,
                                            Vocab::nodiarize};
  struct Case {
    const char* name;
    std::string activation;
    std::int32_t precision;
    bool flash;
    double tolerance;
  };
  // The half-precision caches round the stored keys and values, hence a tolerance fifteen times
  // that of the F32 cases.
  const Case cases[] = {{"f32 caches, flash, swish", "swish", 1, true, 2e-3},
                        {"f32 caches, soft-max, relu", "relu", 1, false, 2e-3},
                        {"f16 caches, flash, silu", "silu", 0, true, 3e-2}};
  for (const Case& c : cases) {
    Geometry g;
    g.seed = 17;
    g.activation = c.activation;
    const TinyCanary tiny = make_tiny_canary(g);
    RunRig rig(tiny, c.precision, c.flash);
    // A truncated run is accepted too, since the model's weights are not trained to end a text;
    // only the caches it leaves matter here.
    ASSERT_TRUE(rig.status == TRANSCRIBE_OK || rig.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.name;
    const int t_enc = rig.s().kv_cache.T_enc;
    // The session's own encoder output is fed to the reference, so an encoder deviation cannot
    // show up as a decoder error.
    const std::vector<float> encoder = rig.s().enc_host;
    const std::vector<float> prompt_logits = rig.decode(prompt, 0);
    EXPECT_LE(worst_error(prompt_logits, reference_logits(tiny, prompt, encoder, t_enc), c.tolerance, c.tolerance), 1.0)
        << c.name;
    // One token after the prompt, written at row 9, equals a ten-token prefill.
    std::vector<std::int32_t> longer = prompt;
    longer.push_back(Vocab::world);
    const std::vector<float> expected = column(reference_logits(tiny, longer, encoder, t_enc), g.vocab_size, 9);
    EXPECT_LE(worst_error(rig.decode({Vocab::world}, 9), expected, c.tolerance, c.tolerance), 1.0) << c.name;
    // The window graph, built once for the whole cache, predicts the same token under its mask.
    const auto best = std::max_element(expected.begin(), expected.end()) - expected.begin();
    // Only the winning token is compared, because the step graph returns an argmax instead of
    // logits.
    EXPECT_EQ(rig.step(Vocab::world, 9), best) << c.name;
  }
}

TEST(CanaryDecoder, CacheSizeReportAndRefusedType) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  LogCapture log;
  transcribe::canary::KvCache cache;
  ASSERT_TRUE(transcribe::canary::kv_cache_init(cache, cpu, 1024, 250, 1024, 8, transcribe::canary::kKvTypeF16));
  // Self-attention takes 1024 rows x 1024 values x 8 layers x 2 bytes = 16777216 bytes, once for
  // keys and once for values. Cross-attention takes 250 x 1024 x 8 x 2 = 4096000 bytes, also
  // twice. The sum is 41746432 bytes, which the log line reports as 39.8 MB of 1048576 bytes each.
  EXPECT_EQ(ggml_nbytes(cache.view.kv_self_k) + ggml_nbytes(cache.view.kv_self_v) + ggml_nbytes(cache.view.kv_cross_k) +
                ggml_nbytes(cache.view.kv_cross_v),
            41746432u);
  EXPECT_TRUE(log.has(1,
                      "canary kv_cache: allocated 39.8 MB (f16) (self: 1024 session x 8 layers, cross: 250 T_enc x 8 "
                      "layers)"))
      << log.joined();
  transcribe::canary::kv_cache_free(cache);
  EXPECT_FALSE(cache.allocated());
  EXPECT_EQ(cache.n_batch, 1);
  // The last argument is the element type, and 2 is not one of the accepted values; the batched
  // form below takes the batch size 3 just before it.
  EXPECT_FALSE(transcribe::canary::kv_cache_init(cache, cpu, 16, 4, 16, 1, 2));
  EXPECT_TRUE(log.has(kError, "canary kv_cache: unsupported kv_type=2"));
  EXPECT_FALSE(transcribe::canary::kv_cache_init_batched(cache, cpu, 16, 4, 16, 1, 3, 2));
  EXPECT_TRUE(log.has(kError, "canary kv_cache(batched): unsupported kv_type"));
  // The same cache object is initialised again after a free and two refusals, so neither may leave
  // it unusable. Its element counts gain a factor of 3 for the batch: 16 x 16 x 2 x 3 = 1536 for
  // self-attention keys.
  ASSERT_TRUE(transcribe::canary::kv_cache_init_batched(cache, cpu, 16, 4, 16, 2, 3, transcribe::canary::kKvTypeF32));
  EXPECT_EQ(ggml_nelements(cache.view.kv_self_k), 16 * 16 * 2 * 3);
  EXPECT_EQ(ggml_nelements(cache.view.kv_cross_v), 4 * 16 * 2 * 3);
  EXPECT_EQ(cache.n_batch, 3);
  // The cache's buffer was allocated on this backend, so it has to be freed before the backend is.
  transcribe::canary::kv_cache_free(cache);
  ggml_backend_free(cpu);
}

TEST(CanaryDecoder, BuildersRefuseWhatTheCacheCannotHold) {
  Geometry g;
  // Three layers make the first, middle and last layer distinct, which the tap checks below depend
  // on.
  g.dec_layers = 3;
  const TinyCanary tiny = make_tiny_canary(g);
  RunRig rig(tiny, 1, true);
  ASSERT_TRUE(rig.model);
  auto& s = rig.s();
  ASSERT_TRUE(transcribe::canary::new_compute_ctx(s, 4u << 20));
  LogCapture log;
  const auto& m = rig.m();
  const std::int32_t n_ctx = s.kv_cache.n_ctx;
  // One row more than the cache holds must be refused with a null graph, not clamped to the cache
  // size.
  const auto too_wide = transcribe::canary::build_step_graph(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, n_ctx + 1,
                                                             s.kv_cache.T_enc, true);
  EXPECT_EQ(too_wide.graph, nullptr);
  EXPECT_TRUE(log.has(kError, "canary step: max_n_kv=" + std::to_string(n_ctx + 1) +
                                  " exceeds kv_cache.n_ctx=" + std::to_string(n_ctx)));
  // A single token at n_past 3 needs no causal mask, and the argmax output is requested here in
  // place of the raw logits used for the prompt.
  const auto one = transcribe::canary::build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, 1, 3,
                                                              s.kv_cache.T_enc, true, true);
  EXPECT_EQ(one.causal_mask, nullptr);
  ASSERT_NE(one.argmax, nullptr);
  const auto prompt = transcribe::canary::build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, 9, 0,
                                                                 s.kv_cache.T_enc, false, true);
  ASSERT_NE(prompt.causal_mask, nullptr);
  // The mask is n_past + n wide and n high, which is 9 by 9 for a prompt that starts at position
  // 0.
  EXPECT_EQ(prompt.causal_mask->ne[0], 9);
  EXPECT_EQ(prompt.causal_mask->ne[1], 9);
  // Sublayer taps on layers 0, 1 (the middle) and 2 (the last); the dump form of the logits.
  for (std::size_t l = 0; l < 3; ++l) {
    ASSERT_NE(prompt.self_attn_out[l], nullptr) << l;
    EXPECT_EQ(std::string(ggml_get_name(prompt.cross_attn_out[l])),
              "dec.layer." + std::to_string(l) + ".cross_attn.out");
  }
  // The tap array has more slots than this model has tapped layers; the unused one must stay null.
  EXPECT_EQ(prompt.ffn_out[3], nullptr);
  EXPECT_NE(prompt.logits, prompt.logits_raw);
  const auto batched = transcribe::canary::build_step_graph_batched(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, 16,
                                                                    s.kv_cache.T_enc, 1, false);
  EXPECT_EQ(batched.graph, nullptr);
  EXPECT_TRUE(log.has(kError, "canary step(batched): requires flash path"));
  // Zero tokens are an invalid argument. The count below covers everything logged since the
  // capture began, so it also shows that the valid builds above did not raise this message.
  const auto empty = transcribe::canary::build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, 0, 0,
                                                                s.kv_cache.T_enc, true, true);
  EXPECT_EQ(empty.graph, nullptr);
  EXPECT_EQ(log.count_containing("canary decoder_kv: invalid arg"), 1) << log.joined();
}

}  // namespace
}  // namespace canary_test
