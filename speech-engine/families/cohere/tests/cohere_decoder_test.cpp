// The decoder graphs over the caches a run leaves, against a plain-loop decoder: the prompt pass,
// one more token after it (prefill + step = longer prefill), the windowed step graph, soft-max
// and flash attention, F32 and F16 caches; then the cache sizes and the builders' refusals.
#include "speech-engine/families/cohere/cohere_decoder.h"
#include "speech-engine/blocks/encdec/tests/attention_reference.h"
#include "speech-engine/families/cohere/tests/cohere_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace cohere_test {
namespace {

namespace plain = transcribe::encdec_test;
using test_cohere::Geometry;
using test_cohere::make_tiny_cohere;
using test_cohere::TinyCohere;
using test_cohere::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Treats x as columns of d values and normalises each by its own mean and its variance divided by
// d, not d - 1. For d = 2 the column {1, 3} has mean 2 and variance 1, so it becomes about {-1, 1}
// before the weight and bias are applied. The sums are kept in double so that the reference adds
// little rounding of its own.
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
      // The 1e-5 inside the root keeps a constant column finite: its variance is 0, the quotient
      // is 0 and the result is just the bias.
      y[col * d + i] = static_cast<float>((x[col * d + i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i]);
    }
  }
  return y;
}

// Adds a sublayer's output to the running state in place; y must be at least as long as x.
void add_into(std::vector<float>& x, const std::vector<float>& y) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// Logits [V, n] of the decoder over `tokens` at positions 0 .. n - 1, by definition.
std::vector<float> reference_logits(const TinyCohere& m, const std::vector<std::int32_t>& tokens,
                                    const std::vector<float>& encoder, int t_enc) {
  const Geometry& g = m.geometry;
  const int h = g.hidden;
  const int n = static_cast<int>(tokens.size());
  auto v = [&](const std::string& name) { return m.at(name).values; };
  const std::vector<float> embed = v("dec.embed.token.weight");
  const std::vector<float> pos = v("dec.embed.pos_enc");
  std::vector<float> x(static_cast<std::size_t>(h * n));
  // Each column is the token's embedding row plus the position row of the same index. Positions
  // start at 0, so the reference for a token at position 10 comes from running all eleven tokens.
  for (int t = 0; t < n; ++t)
    for (int i = 0; i < h; ++i) x[t * h + i] = embed[tokens[t] * h + i] + pos[t * h + i];
  x = layer_norm(x, v("dec.embed.norm.weight"), v("dec.embed.norm.bias"), h);
  std::vector<int> visible(static_cast<std::size_t>(n));
  // Token t sees itself and those before it, so three tokens give the counts 1, 2, 3.
  for (int t = 0; t < n; ++t) visible[t] = t + 1;
  const std::vector<float> causal = plain::prefix_mask(visible, n);
  for (int l = 0; l < g.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    auto lin = [&](const std::string& name, const std::vector<float>& in, int d_in, int d_out, int cols) {
      return plain::linear(v(p + name + ".weight"), v(p + name + ".bias"), in, d_in, d_out, cols);
    };
    // Each of the three sublayers normalises a copy of the state and adds its result to the state
    // that was not normalised. That is why one more norm follows after the last block.
    std::vector<float> y = layer_norm(x, v(p + "norm_self.weight"), v(p + "norm_self.bias"), h);
    std::vector<float> a = plain::attention(lin("self_attn.q", y, h, h, n), lin("self_attn.k", y, h, h, n),
                                            lin("self_attn.v", y, h, h, n), causal, h, g.dec_heads, n, n);
    add_into(x, lin("self_attn.out", a, h, h, n));
    y = layer_norm(x, v(p + "norm_cross.weight"), v(p + "norm_cross.bias"), h);
    // Queries come from the decoder, while keys and values come from the encoder output, which
    // must already have the decoder width h. The mask is empty because every encoder frame is
    // visible to each token.
    a = plain::attention(lin("cross_attn.q", y, h, h, n), lin("cross_attn.k", encoder, h, h, t_enc),
                         lin("cross_attn.v", encoder, h, h, t_enc), {}, h, g.dec_heads, n, t_enc);
    add_into(x, lin("cross_attn.out", a, h, h, n));
    y = layer_norm(x, v(p + "norm_ff.weight"), v(p + "norm_ff.bias"), h);
    y = lin("ff.dense_in", y, h, g.inner, n);
    // A name other than "relu" selects x / (1 + exp(-x)). An input of -1 then gives about -0.269,
    // where relu gives 0.
    for (float& e : y) e = g.activation == "relu" ? std::max(e, 0.0f) : e / (1.0f + std::exp(-e));
    add_into(x, lin("ff.dense_out", y, g.inner, h, n));
  }
  x = layer_norm(x, v("dec.final_norm.weight"), v("dec.final_norm.bias"), h);
  // The token embedding serves again as the output matrix, so each logit is the product of one
  // embedding row with the final state, plus that token's head bias.
  return plain::linear(embed, v("head.bias"), x, h, g.vocab_size, n);
}

// A session after one run: its caches hold the cross keys and values of the utterance.
struct RunRig {
  RunRig(const TinyCohere& tiny, std::int32_t precision, bool flash) {
    model = load_ok(dir, tiny);
    session = open_session(model.get(), 2, precision);
    auto& s = as_cohere(session.get());
    // Has to be set before the run, so that the run and the graphs built afterwards use the same
    // attention path.
    s.dec_flash = flash;
    const std::vector<float> audio = test_audio(9000);
    // The status is stored rather than asserted, because a gtest ASSERT cannot be used in a
    // constructor; the tests that depend on the run check it themselves.
    status = transcribe_run(session.get(), audio.data(), 9000, nullptr);
  }
  transcribe::cohere::CohereSession& s() { return as_cohere(session.get()); }
  const transcribe::cohere::CohereModel& m() { return as_cohere(model.get()); }

  // Logits [V, n] of the n-token graph at n_past.
  std::vector<float> decode(const std::vector<std::int32_t>& tokens, std::int32_t n_past) {
    // The self cache must already hold the tokens of rows 0 .. n_past - 1. This pass writes its
    // own rows after them, so decoding ten tokens at 0 and then one at 10 continues the same
    // sequence.
    auto& session_ = s();
    const int n = static_cast<int>(tokens.size());
    const std::int32_t t_enc = session_.kv_cache.T_enc;
    EXPECT_TRUE(transcribe::cohere::new_compute_ctx(session_, 4u << 20));
    const auto g = transcribe::cohere::build_decoder_graph_kv(
        session_.compute_ctx, m().tensors, m().hparams, session_.kv_cache, n, n_past, t_enc, false, session_.dec_flash);
    // A refused build has no graph to run, so the caller gets an empty vector.
    if (g.graph == nullptr) return {};
    // The reset drops the previous graph's allocation. The inputs can be filled only after the new
    // allocation, which gives them their memory.
    ggml_backend_sched_reset(session_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(session_.sched, g.graph));
    std::vector<std::int32_t> positions(static_cast<std::size_t>(n));
    // Positions are absolute, so one token after ten gets position 10, not 0.
    for (int i = 0; i < n; ++i) positions[i] = n_past + i;
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    // A single token may look at all the rows before it, so the builder makes no mask for it.
    if (g.causal_mask != nullptr) {
      std::vector<float> mask(static_cast<std::size_t>((n_past + n) * n), 0.0f);
      // The mask has n rows of n_past + n columns, and row r hides what comes after column n_past
      // + r. With n_past = 2 and n = 3, row 0 hides columns 3 and 4, row 1 hides column 4, and row
      // 2 hides nothing.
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
    EXPECT_TRUE(transcribe::cohere::new_compute_ctx(session_, 8u << 20));
    // The window spans the whole cache, so the graph's shape does not depend on n_past; the row
    // index and the mask carry the position instead.
    const std::int32_t window = session_.kv_cache.n_ctx;
    const auto g =
        transcribe::cohere::build_step_graph(session_.compute_ctx, m().tensors, m().hparams, session_.kv_cache, window,
                                             session_.kv_cache.T_enc, session_.dec_flash);
    // No token has the id -1, so a refused build cannot pass for a prediction.
    if (g.graph == nullptr) return -1;
    ggml_backend_sched_reset(session_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(session_.sched, g.graph));
    // The cache row is written as 64 bits while the position is 32 bits, though both hold the same
    // number; the byte counts below must match the tensors.
    const std::int64_t row = n_past;
    ggml_backend_tensor_set(g.token_id, &token, 0, sizeof(token));
    ggml_backend_tensor_set(g.pos_id, &n_past, 0, sizeof(n_past));
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
    // This mask is half precision, unlike the float mask of the prompt graph. It starts fully
    // hidden and then opens rows 0 .. n_past, which is eleven rows for n_past = 10. The rows
    // beyond may still hold values from the earlier run, and the mask keeps them out of the
    // result.
    std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(window), ggml_fp32_to_fp16(-INFINITY));
    for (std::int32_t i = 0; i <= n_past; ++i) mask[static_cast<std::size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_EQ(ggml_backend_sched_graph_compute(session_.sched, g.graph), GGML_STATUS_SUCCESS);
    std::int32_t out = -1;
    ggml_backend_tensor_get(g.argmax, &out, 0, sizeof(out));
    return out;
  }

  // The prompt graph at position 0 with every tensor a run dumps: computed whole (`alone` < 0),
  // or as a graph that ends at the tap numbered `alone`. Answers the values of the taps computed.
  std::vector<std::vector<float>> taps_after(const std::vector<std::int32_t>& tokens, int alone) {
    auto& session_ = s();
    const int n = static_cast<int>(tokens.size());
    EXPECT_TRUE(transcribe::cohere::new_compute_ctx(session_, 8u << 20));
    const auto g =
        transcribe::cohere::build_decoder_graph_kv(session_.compute_ctx, m().tensors, m().hparams, session_.kv_cache, n,
                                                   0, session_.kv_cache.T_enc, false, session_.dec_flash);
    if (g.graph == nullptr) return {};
    // The tensors the run's dump reads after the prompt pass, in its order.
    std::vector<ggml_tensor*> taps = {g.token_emb, g.pos_emb, g.embed_norm};
    // Empty block entries are skipped, so tap numbers have no gaps and mean the same tensor in
    // each call with the same model.
    for (ggml_tensor* block : g.block_out) {
      if (block != nullptr) taps.push_back(block);
    }
    taps.insert(taps.end(), {g.out_before_head, g.logits_raw, g.logits});
    ggml_cgraph* graph = g.graph;
    // The second graph takes in just the tap and what it depends on. No later node exists that
    // could reuse the tap's memory, which makes its value the trustworthy side of the comparison.
    if (alone >= 0) {
      graph = ggml_new_graph_custom(session_.compute_ctx, 8192, false);
      ggml_build_forward_expand(graph, taps[static_cast<std::size_t>(alone)]);
    }
    ggml_backend_sched_reset(session_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(session_.sched, graph));
    std::vector<std::int32_t> positions(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) positions[i] = i;
    // A graph that ends early may leave an input out; it then has no buffer.
    if (g.token_ids->buffer != nullptr) {
      ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(std::int32_t));
    }
    if (g.pos_ids->buffer != nullptr) {
      ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    }
    // The mask is absent for a single token, and it has no buffer when the tap does not depend on
    // it, so both cases are tested before the write.
    if (g.causal_mask != nullptr && g.causal_mask->buffer != nullptr) {
      std::vector<float> mask(static_cast<std::size_t>(n * n), 0.0f);
      // The same rule as in decode() with n_past = 0: for five tokens, row 1 hides columns 2 to 4.
      for (int r = 0; r < n; ++r)
        for (int c = r + 1; c < n; ++c) mask[r * n + c] = -1e9f;
      ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(session_.sched, graph), GGML_STATUS_SUCCESS);
    // One entry is kept for each tap, and those not computed stay empty, so an index means the
    // same tap in both modes.
    std::vector<std::vector<float>> values(taps.size());
    for (std::size_t i = 0; i < taps.size(); ++i) {
      // The other taps may have no memory in the shortened graph, so they must not be read.
      if (alone >= 0 && static_cast<int>(i) != alone) continue;
      values[i].resize(static_cast<std::size_t>(ggml_nelements(taps[i])));
      ggml_backend_tensor_get(taps[i], values[i].data(), 0, values[i].size() * sizeof(float));
    }
    return values;
  }

  // Members are destroyed in reverse order: the session goes before its model, and the model
  // before the directory it was loaded from. Keep this order.
  TempDir dir;
  ModelPtr model;
  SessionPtr session;
  transcribe_status status = TRANSCRIBE_OK;
};

// Cuts out the logits of one position: with a vocabulary of 100, index 2 gives the values 200 to
// 299. The index must be below the number of positions in the logits.
std::vector<float> column(const std::vector<float>& logits, int vocab, int index) {
  return {logits.begin() + index * vocab, logits.begin() + (index + 1) * vocab};
}

// The encoder output is taken from the session itself and fed to the reference, so a mismatch
// points to the decoder or its caches and not to the encoder. The three checks for each case share
// one self cache and must stay in this order.
TEST(CohereDecoder, PromptAndStepsMatchThePlainLoopDecoder) {
  Geometry g;
  g.seed = 17;
  g.activation = "silu";
  const TinyCohere tiny = make_tiny_cohere(g);
  // Ten tokens fill positions 0 to 9, which is where the row number 10 in the later checks comes
  // from.
  const std::vector<std::int32_t> prompt = {Vocab::space,
                                            Vocab::start_of_context,
                                            Vocab::start_of_transcript,
                                            Vocab::emotion,
                                            Vocab::en,
                                            Vocab::en,
                                            Vocab::pnc,
                                            Vocab::noitn,
                                            Vocab::notimestamp,
                                            Vocab::nodiarize};
  struct Case {
    const char* name;
    std::int32_t precision;
    bool flash;
    double tolerance;
  };
  // Precision 1 selects F32 caches and 0 selects F16. The F16 case has a wider tolerance because
  // keys and values are rounded to half precision when stored.
  const Case cases[] = {{"f32 caches, flash", 1, true, 2e-3},
                        {"f32 caches, soft-max", 1, false, 2e-3},
                        {"f16 caches, flash", 0, true, 3e-2}};
  for (const Case& c : cases) {
    RunRig rig(tiny, c.precision, c.flash);
    // A truncated transcript is acceptable here, since the test needs the caches and the encoder
    // output rather than the text.
    ASSERT_TRUE(rig.status == TRANSCRIBE_OK || rig.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.name;
    const int t_enc = rig.s().kv_cache.T_enc;
    const std::vector<float> encoder = rig.s().enc_host;
    // Overwrites self-cache rows 0 to 9 with this prompt, while the cross keys and values stay as
    // the run left them. The single-token checks below read these rows.
    const std::vector<float> prompt_logits = rig.decode(prompt, 0);
    EXPECT_LE(worst_error(prompt_logits, reference_logits(tiny, prompt, encoder, t_enc), c.tolerance, c.tolerance), 1.0)
        << c.name;
    // One token after the prompt, written at row 10, equals an eleven-token prefill.
    std::vector<std::int32_t> longer = prompt;
    longer.push_back(Vocab::world);
    // The reference runs all eleven tokens, and column 10 belongs to the last one.
    const std::vector<float> expected = column(reference_logits(tiny, longer, encoder, t_enc), g.vocab_size, 10);
    EXPECT_LE(worst_error(rig.decode({Vocab::world}, 10), expected, c.tolerance, c.tolerance), 1.0) << c.name;
    // The window graph, built once for the whole cache, predicts the same token under its mask.
    std::vector<float> reference_row = expected;
    // The offset of the largest logit is the token id, which is what the step graph's argmax
    // reports.
    const auto best = std::max_element(reference_row.begin(), reference_row.end()) - reference_row.begin();
    // Writes row 10 again with the same token, so the ten prompt rows it reads are unchanged.
    EXPECT_EQ(rig.step(Vocab::world, 10), best) << c.name;
  }
}

// A dumped tensor must be a graph output: otherwise the allocator reuses its memory for later
// nodes and the dump holds whatever they left there.
TEST(CohereDecoder, EveryDumpedTensorEqualsTheTensorComputedAlone) {
  const TinyCohere tiny = make_tiny_cohere(Geometry{});
  RunRig rig(tiny, 1, false);
  ASSERT_TRUE(rig.status == TRANSCRIBE_OK || rig.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // More than one token is needed for the prompt graph to have a causal mask.
  const std::vector<std::int32_t> prompt = {Vocab::space, Vocab::start_of_context, Vocab::start_of_transcript,
                                            Vocab::en, Vocab::pnc};
  const std::vector<std::vector<float>> whole = rig.taps_after(prompt, -1);
  // Three taps come before the blocks and three after them, so six exist even if no block output
  // is reported.
  ASSERT_GE(whole.size(), 6u);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const std::vector<std::vector<float>> alone = rig.taps_after(prompt, static_cast<int>(i));
    ASSERT_EQ(alone.size(), whole.size());
    // Both sides compute the same operations on the same inputs, so the tolerance can be far
    // tighter than against the reference decoder. Reused memory would show up as a much larger
    // difference.
    EXPECT_LE(worst_error(whole[i], alone[i], 1e-6, 1e-5), 1.0) << "tap " << i << " of " << whole.size();
  }
}

TEST(CohereDecoder, CacheSizesAndTheAllocationReport) {
  struct Case {
    std::int32_t session;
    std::int32_t max_seq_len;
    std::int32_t single;
    std::int32_t batch;
  };
  // A session size of 0 or -5 falls back to the model's maximum, 100 is kept, and 2000 is cut to
  // 1024. The two functions differ in one row: with no session size and a maximum of 4096, the
  // single cache gets 4096 positions and the batch cache 1024.
  const Case cases[] = {{0, 1024, 1024, 1024}, {100, 1024, 100, 100}, {2000, 1024, 1024, 1024},
                        {0, 4096, 4096, 1024}, {0, 600, 600, 600},    {-5, 64, 64, 64}};
  for (const Case c : cases) {
    EXPECT_EQ(transcribe::cohere::single_cache_positions(c.session, c.max_seq_len), c.single) << c.session;
    EXPECT_EQ(transcribe::cohere::batch_cache_positions(c.session, c.max_seq_len, 10, 512), c.batch) << c.session;
  }
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  LogCapture log;
  transcribe::cohere::CohereKvCache cache;
  // At two bytes a value, the self keys and values take 2 x 1024 x 1024 x 8 x 2 = 33554432 bytes
  // and the cross ones 2 x 250 x 1024 x 8 x 2 = 8192000. Together that is 41746432 bytes, or 39.8
  // when divided by 1048576, as the log line reports.
  ASSERT_TRUE(transcribe::cohere::kv_cache_init(cache, cpu, 1024, 250, 1024, 8, transcribe::cohere::kKvTypeF16));
  // The buffer may be larger than the tensors because of alignment, so this is a lower bound; the
  // sum of the tensor sizes below is exact.
  EXPECT_EQ(ggml_backend_buffer_get_size(cache.buffer) >= 41746432u, true);
  EXPECT_EQ(ggml_nbytes(cache.view.kv_self_k) + ggml_nbytes(cache.view.kv_self_v) + ggml_nbytes(cache.view.kv_cross_k) +
                ggml_nbytes(cache.view.kv_cross_v),
            41746432u);
  EXPECT_TRUE(log.has(1,
                      "cohere kv_cache: allocated 39.8 MB (f16) (self: 1024 session x 8 layers, cross: 250 T_enc x 8 "
                      "layers)"))
      << log.joined();
  // The cache has to be released while the backend it was allocated on still exists, so the
  // backend is freed last.
  transcribe::cohere::kv_cache_free(cache);
  EXPECT_FALSE(cache.allocated());
  // Type 2 is neither F16 nor F32, so the call must fail with a message; the sizes are small
  // because nothing should be allocated.
  EXPECT_FALSE(transcribe::cohere::kv_cache_init(cache, cpu, 16, 4, 16, 1, 2));
  EXPECT_TRUE(log.has(kError, "cohere kv_cache: unsupported kv_type=2 (only F16/F32)"));
  ggml_backend_free(cpu);
}

// The graphs here are built and inspected but not computed, so they can share one compute context
// and need no inputs. The run serves to give the session a cache of known size.
TEST(CohereDecoder, BuildersRefuseWhatTheCacheCannotHold) {
  const TinyCohere tiny = make_tiny_cohere(Geometry{});
  RunRig rig(tiny, 1, true);
  ASSERT_TRUE(rig.model);
  auto& s = rig.s();
  ASSERT_TRUE(transcribe::cohere::new_compute_ctx(s, 4u << 20));
  LogCapture log;
  const auto& m = rig.m();
  const std::int32_t n_ctx = s.kv_cache.n_ctx;
  // One row more than the cache holds is the smallest window that must be refused.
  const auto too_wide = transcribe::cohere::build_step_graph(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, n_ctx + 1,
                                                             s.kv_cache.T_enc, true);
  EXPECT_EQ(too_wide.graph, nullptr);
  EXPECT_TRUE(log.has(kError, "cohere step: max_n_kv=" + std::to_string(n_ctx + 1) +
                                  " exceeds kv_cache.n_ctx=" + std::to_string(n_ctx)));
  // One token at position 3 sees all the rows before it, so no mask is expected. The first of the
  // two flags is true here, and the graph then has an argmax.
  const auto one = transcribe::cohere::build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, 1, 3,
                                                              s.kv_cache.T_enc, true, true);
  EXPECT_EQ(one.causal_mask, nullptr);
  ASSERT_NE(one.argmax, nullptr);
  const auto prompt = transcribe::cohere::build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, 10, 0,
                                                                 s.kv_cache.T_enc, true, true);
  ASSERT_NE(prompt.causal_mask, nullptr);
  // With nothing in the cache before it, a prompt of ten tokens has 0 + 10 columns and 10 rows.
  EXPECT_EQ(prompt.causal_mask->ne[0], 10);
  EXPECT_EQ(prompt.causal_mask->ne[1], 10);
  // The final false turns flash attention off. The batched step has no soft-max path, so it must
  // refuse rather than fall back.
  const auto batched = transcribe::cohere::build_step_graph_batched(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, 16,
                                                                    s.kv_cache.T_enc, 1, false);
  EXPECT_EQ(batched.graph, nullptr);
  EXPECT_TRUE(log.has(kError, "cohere step(batched): requires flash path"));
  // Zero tokens leave nothing to decode, so the builder must return no graph.
  const auto empty = transcribe::cohere::build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, 0, 0,
                                                                s.kv_cache.T_enc, true, true);
  EXPECT_EQ(empty.graph, nullptr);
}

}  // namespace
}  // namespace cohere_test
