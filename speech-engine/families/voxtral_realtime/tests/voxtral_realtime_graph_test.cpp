// The graphs against plain loops and against each other: the encoder and the delay scale against
// double-precision references, the prefill against the causal layers' reference, prefill plus
// steps or a verify pass against a longer prefill, flash against soft-max, and the builders'
// refusals and dump taps.
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/voxtral_realtime/tests/voxtral_realtime_fixture.h"
#include "speech-engine/families/voxtral_realtime/tests/voxtral_realtime_reference.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_ada.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_decoder_graph.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_encoder_graph.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace voxtral_realtime_test {
namespace {

namespace vr = transcribe::voxtral_realtime;
namespace cl = transcribe::causal_lm;
using test_voxtral_realtime::Geometry;
using test_voxtral_realtime::make_tiny_voxtral_realtime;
using test_voxtral_realtime::TinyVoxtralRealtime;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Rows are joined end to end, so the length of a row becomes the fastest dimension. That matches
// how ggml lays out a tensor whose ne[0] is the row length, and the result can be compared with
// read() value by value.
std::vector<float> flat(const std::vector<std::vector<float>>& rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The buffer is sized by element count and filled as 32-bit floats, so this suits only contiguous
// F32 tensors. An F16 tensor holds half as many bytes as would be asked for.
std::vector<float> read(const ggml_tensor* t) {
  std::vector<float> v(static_cast<std::size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// A test calls open() first, since every other helper goes through session_. A graph then runs in
// a fixed order: build it, alloc(), write its inputs, compute(), read the result. Inputs can't be
// written earlier because a tensor has no memory before alloc().
class VoxtralRealtimeGraph : public ::testing::Test {
 protected:
  // The ASSERT returns from this helper alone. A failed open() marks the test as failed, but the
  // test body still carries on.
  void open(const Geometry& g) {
    tiny_ = make_tiny_voxtral_realtime(g);
    model_ = load_ok(dir_, tiny_);
    session_ = open_session(model_.get(), 1, 1);  // F32 caches: the references are exact
    ASSERT_TRUE(vr::ensure_sched(s()));
  }
  vr::Session& s() { return as_realtime(session_.get()); }
  const vr::Model& m() { return s().realtime(); }
  void alloc(ggml_cgraph* graph) {
    // The scheduler keeps the allocation of the previous graph until it is reset, so each new
    // graph needs this before it can be allocated.
    ggml_backend_sched_reset(s().sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s().sched, graph));
  }
  void compute(ggml_cgraph* graph) {
    transcribe::transcribe_set_n_threads(s().sched, 1);
    ASSERT_EQ(ggml_backend_sched_graph_compute(s().sched, graph), GGML_STATUS_SUCCESS);
  }

  // Logits [V, T] of a prefill over `ids` with audio rows `audio` ([hidden] per id).
  std::vector<float> prefill_all(const std::vector<std::int32_t>& ids, const std::vector<float>& audio, bool flash) {
    // T is taken from ids alone and sets the size of every input below: T ids, T positions and a T
    // by T mask.
    const auto T = static_cast<std::int32_t>(ids.size());
    // The graph context is started afresh for every build. Tensors of an earlier graph must not be
    // used after this, which is why results are handed out as plain vectors.
    EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(session_.get(), 64), TRANSCRIBE_OK);
    const vr::PrefillGraph g =
        vr::prefill(s().graph_ctx, m().weights, m().hparams, s().kv, s().ada_scale, flash, T, true);
    EXPECT_NE(g.graph, nullptr);
    // EXPECT_NE does not stop the function, so this return keeps a refused build from being
    // dereferenced. The caller gets an empty vector.
    if (g.graph == nullptr) return {};
    alloc(g.graph);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(std::int32_t));
    // The byte count comes from the tensor and not from the vector, so `audio` may be longer than
    // needed but never shorter. With 4 ids and 8 rows of audio, only the first 4 rows are copied.
    ggml_backend_tensor_set(g.audio, audio.data(), 0, ggml_nbytes(g.audio));
    std::vector<std::int32_t> positions(ids.size());
    // Positions count from 0, so this helper describes a prompt that starts at the beginning of
    // the cache.
    std::iota(positions.begin(), positions.end(), 0);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    const std::vector<ggml_fp16_t> mask = cl::causal_mask_f16(T);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    compute(g.graph);
    return read(g.logits_all);
  }

  // Members are destroyed in reverse order: the session goes before the model it was opened on,
  // and the directory holding the model file goes last. Keep this order when adding members.
  TempDir dir_;
  TinyVoxtralRealtime tiny_;
  ModelPtr model_;
  SessionPtr session_;
};

// A whole run fills s().mel and s().audio. The reference encoder is fed the very mel of that run,
// so a difference in the front end can't show up here as an encoder error.
TEST_F(VoxtralRealtimeGraph, EncoderMatchesThePlainLoopOnBothAttentionPaths) {
  Geometry g;
  g.enc_window = 6;  // shorter than the clip, so the window matters
  open(g);
  ASSERT_EQ(run(session_.get(), test_audio(kSecond / 4), with_drafts(0)), TRANSCRIBE_OK);
  const std::int32_t bins = g.n_mels;
  const auto frames = static_cast<std::int32_t>(s().mel.size() / static_cast<std::size_t>(bins));
  std::vector<std::vector<float>> mel(static_cast<std::size_t>(frames), std::vector<float>(bins));
  for (std::int32_t t = 0; t < frames; ++t) {
    // The session stores mel bin by bin, while the reference wants one row per frame, so this
    // transposes it. With 10 frames, bin 2 of frame 3 is read from index 2 * 10 + 3 = 23.
    for (std::int32_t b = 0; b < bins; ++b) mel[t][b] = s().mel[static_cast<std::size_t>(b) * frames + t];
  }
  const std::vector<float> expected = flat(reference_encoder(tiny_, mel));
  const std::size_t n = expected.size();
  // The session's audio may hold more values than the reference produces, so only the first n are
  // compared. This check also keeps the iterator arithmetic below within the vector.
  ASSERT_GE(s().audio.size(), n);
  const std::vector<float> flash(s().audio.begin(), s().audio.begin() + static_cast<std::ptrdiff_t>(n));
  EXPECT_LE(worst_error(flash, expected, 1e-3, 1e-3), 1.0);
  // The switch only affects later runs, so the same clip is run again to refill s().audio through
  // the other attention path. The expected values stay the same.
  s().enc_flash = false;
  ASSERT_EQ(run(session_.get(), test_audio(kSecond / 4), with_drafts(0)), TRANSCRIBE_OK);
  const std::vector<float> soft(s().audio.begin(), s().audio.begin() + static_cast<std::ptrdiff_t>(n));
  EXPECT_LE(worst_error(soft, expected, 1e-3, 1e-3), 1.0);
}

TEST_F(VoxtralRealtimeGraph, DelayScaleMatchesThePlainLoop) {
  open(Geometry{});
  // 0 and 30 are the two ends of the delay range that the loader accepts, and 3 lies between them.
  for (const std::int32_t delay : {0, 3, 30}) {
    // The scales are written into s().ada_scale, replacing those of the previous delay. They are
    // read back at once, before the next turn of the loop overwrites them.
    ASSERT_EQ(vr::compute_ada_scales(s(), m(), delay), TRANSCRIBE_OK);
    EXPECT_LE(worst_error(read(s().ada_scale), flat(reference_ada(tiny_, delay)), 1e-5, 1e-4), 1.0) << delay;
  }
}

// The expected logits are built by hand from the tensors in the file and then compared with the
// graph. The reference is computed once, because flash and soft-max attention must both reproduce
// it.
TEST_F(VoxtralRealtimeGraph, PrefillMatchesTheCausalLayerReference) {
  open(Geometry{});
  // The prefill graph takes s().ada_scale as an input, so the scales for this delay must be in
  // place before any graph is built. The reference below uses the same delay of 2.
  ASSERT_EQ(vr::compute_ada_scales(s(), m(), 2), TRANSCRIBE_OK);
  const std::vector<std::vector<float>> norms = reference_ada(tiny_, 2);
  // Id 7 appears at positions 2 and 4. Its embedding is the same both times, so only the audio
  // row, the position and the context can tell the two apart.
  const std::vector<std::int32_t> ids{1, 40, 7, 200, 7, 12};
  const cl::testing::Matrix audio = cl::testing::random_hidden(3, 12);  // 12 x 8: two rows per position
  std::vector<float> audio_rows = flat(audio);
  // x = embedding + audio, through both layers, the final norm and the tied head.
  const std::vector<float>& emb = tiny_.at("dec.token_embd.weight").values;
  // H is the decoder width of the default geometry. Six ids need 6 * 16 = 96 audio values, exactly
  // the 12 * 8 that were drawn.
  const std::size_t H = 16;
  cl::testing::Matrix x;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    std::vector<float> row(H);
    // Both tables are flat, with H values per row. At t = 1 the id is 40, so the embedding is read
    // from index 640 on and the audio from index 16 on.
    for (std::size_t i = 0; i < H; ++i) row[i] = emb[static_cast<std::size_t>(ids[t]) * H + i] + audio_rows[t * H + i];
    x.push_back(row);
  }
  const cl::HParams hp = vr::decoder_hparams(m().hparams);
  for (std::int32_t l = 0; l < 2; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    cl::testing::HostLayer layer;
    layer.attn_norm = tiny_.at(p + "norm_attn.weight").values;
    // The feed-forward norm is the one weight not copied straight from the file. It takes this
    // layer's row of the delay reference, which is how the delay enters the expected values.
    layer.ffn_norm = norms[static_cast<std::size_t>(l)];
    layer.wq = tiny_.at(p + "attn.q.weight").values;
    layer.wk = tiny_.at(p + "attn.k.weight").values;
    layer.wv = tiny_.at(p + "attn.v.weight").values;
    layer.wo = tiny_.at(p + "attn.o.weight").values;
    layer.gate = tiny_.at(p + "ffn.gate.weight").values;
    layer.up = tiny_.at(p + "ffn.up.weight").values;
    layer.down = tiny_.at(p + "ffn.down.weight").values;
    // The output of one layer replaces x and feeds the next, so the layers must be visited in
    // order.
    x = cl::testing::reference_layer(layer, hp, x).out;
  }
  const std::vector<float>& out_norm = tiny_.at("dec.output_norm.weight").values;
  const std::size_t V = tiny_.tokenizer.tokens.size();
  std::vector<float> expected;
  for (const std::vector<float>& row : x) {
    double sum = 0.0;
    for (const float v : row) sum += static_cast<double>(v) * v;
    // This is an RMS norm over the row, with 1e-5 keeping an all-zero row from dividing by zero. A
    // row of sixteen 2s has a sum of 64 and a mean of 4, so inv is about 0.5.
    const double inv = 1.0 / std::sqrt(sum / H + 1e-5);
    for (std::size_t v = 0; v < V; ++v) {
      double logit = 0.0;
      // The head is tied: the logit of token v is the dot product of the normed row with the
      // embedding row of v, the same table that supplied the input.
      for (std::size_t i = 0; i < H; ++i) logit += emb[v * H + i] * row[i] * inv * out_norm[i];
      expected.push_back(static_cast<float>(logit));
    }
  }
  for (const bool flash : {true, false}) {
    EXPECT_LE(worst_error(prefill_all(ids, audio_rows, flash), expected, 2e-3, 2e-3), 1.0) << flash;
  }
}

// The long prefill gives the logits for all eight positions in one go. Feeding the first four and
// then the rest, singly or together, must give the same logits for positions 4 to 7.
TEST_F(VoxtralRealtimeGraph, PrefillThenStepsOrAVerifyPassEqualsALongerPrefill) {
  open(Geometry{});
  ASSERT_EQ(vr::compute_ada_scales(s(), m(), 2), TRANSCRIBE_OK);
  const std::vector<std::int32_t> ids{1, 40, 7, 200, 7, 12, 99, 5};
  const std::vector<float> audio = flat(cl::testing::random_hidden(4, 16));
  const std::size_t V = tiny_.tokenizer.tokens.size();
  const std::size_t H = 16;
  const std::vector<float> longer = prefill_all(ids, audio, true);
  // Cuts the logits of n positions out of the long result, V values each. rows(4, 4) covers the
  // range from 4 * V up to 8 * V.
  const auto rows = [&](std::size_t first, std::size_t n) {
    return std::vector<float>(longer.begin() + static_cast<std::ptrdiff_t>(first * V),
                              longer.begin() + static_cast<std::ptrdiff_t>((first + n) * V));
  };
  const std::int32_t P = 4;
  // Eight cache rows are just enough: four from the prefill and four added afterwards. It is also
  // the width of each mask row below.
  const std::int32_t n_kv = 8;
  const std::vector<std::int32_t> head(ids.begin(), ids.begin() + P);
  // Steps at positions 4 .. 7 after a prefill of 4.
  {
    // The long prefill has already filled the cache for all eight positions. Without clearing it,
    // a step that failed to store its own row could still find a correct one there and pass.
    cl::kv_clear(s().kv);
    prefill_all(head, audio, true);
    ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(session_.get(), 64), TRANSCRIBE_OK);
    // One step graph serves all four positions. Its shape depends on n_kv and not on the position,
    // so only the inputs change from step to step.
    const vr::StepGraph g = vr::step(s().graph_ctx, m().weights, m().hparams, s().kv, s().ada_scale, true, n_kv);
    ASSERT_NE(g.graph, nullptr);
    alloc(g.graph);
    // Everything starts masked. The vector lives outside the loop, and each step opens one more
    // column while keeping those opened before.
    std::vector<ggml_fp16_t> mask(n_kv, ggml_fp32_to_fp16(-INFINITY));
    std::vector<float> got;
    for (std::int32_t p = P; p < 8; ++p) {
      // The cache row is a 64-bit index while the position is 32-bit, so the same number is needed
      // in two widths. Writing p itself into kv_idx would read past it.
      const std::int64_t row = p;
      // A step sees all earlier rows and its own. At p = 4, columns 0 to 4 are open and 5 to 7
      // stay at minus infinity, because those rows are not written yet.
      for (std::int32_t j = 0; j <= p; ++j) mask[static_cast<std::size_t>(j)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.input_id, &ids[static_cast<std::size_t>(p)], 0, sizeof(std::int32_t));
      ggml_backend_tensor_set(g.audio, audio.data() + static_cast<std::size_t>(p) * H, 0, H * sizeof(float));
      ggml_backend_tensor_set(g.position, &p, 0, sizeof(p));
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      compute(g.graph);
      // The logits are copied out before the next compute() overwrites them in the same graph.
      const std::vector<float> logits = read(g.logits);
      got.insert(got.end(), logits.begin(), logits.end());
    }
    EXPECT_LE(worst_error(got, rows(P, 4), 1e-3, 1e-3), 1.0);
  }
  // One verify pass over positions 4 .. 7.
  for (const bool flash : {true, false}) {
    cl::kv_clear(s().kv);
    prefill_all(head, audio, true);
    ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(session_.get(), 64), TRANSCRIBE_OK);
    const vr::VerifyGraph g =
        vr::verify(s().graph_ctx, m().weights, m().hparams, s().kv, s().ada_scale, flash, 4, n_kv);
    ASSERT_NE(g.graph, nullptr);
    alloc(g.graph);
    const std::vector<std::int32_t> tail(ids.begin() + P, ids.end());
    const std::vector<std::int32_t> positions{4, 5, 6, 7};
    const std::vector<std::int64_t> cache_rows{4, 5, 6, 7};
    // One mask row of n_kv columns for each of the four tokens, all closed at first.
    std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(n_kv) * 4, ggml_fp32_to_fp16(-INFINITY));
    for (std::int32_t r = 0; r < 4; ++r) {
      // Token r sees the four prefilled rows, the verify tokens before it and itself. For r = 0,
      // columns 0 to 4 open; for r = 3, all eight do, at indexes 24 to 31.
      for (std::int32_t c = 0; c <= P + r; ++c) mask[static_cast<std::size_t>(r * n_kv + c)] = ggml_fp32_to_fp16(0.0f);
    }
    ggml_backend_tensor_set(g.input_ids, tail.data(), 0, tail.size() * sizeof(std::int32_t));
    // Skips the audio of the prefilled positions: 4 * 16 = 64 values, then 64 values for the four
    // that follow.
    ggml_backend_tensor_set(g.audio, audio.data() + P * H, 0, 4 * H * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(g.cache_rows, cache_rows.data(), 0, cache_rows.size() * sizeof(std::int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    compute(g.graph);
    EXPECT_LE(worst_error(read(g.logits), rows(P, 4), 1e-3, 1e-3), 1.0) << flash;
  }
}

TEST_F(VoxtralRealtimeGraph, BuildersRefuseTheirArgumentsWithTheirMessages) {
  Geometry g;
  // With 4 encoder frames per token the size limits are easy to reach: 5 mel frames give 2 encoder
  // frames, too few for a single token.
  g.downsample = 4;
  g.dec_layers = 1;
  open(g);
  const vr::Weights& w = m().weights;
  const vr::HParams& h = m().hparams;
  struct Case {
    const char* message;
    std::function<bool(ggml_context*)> build;  // true when a graph was made
  };
  // The cases pass a null delay scale, but that is not what gets them refused: the last check of
  // this test builds a prefill with the same null. The 2049 here is one more than the length
  // accepted there.
  const Case cases[] = {
      {"voxtral_realtime encoder: invalid n_mel_frames=4",
       [&](ggml_context* c) { return vr::encoder(c, w, h, 4, true).graph != nullptr; }},
      {"voxtral_realtime encoder: T_enc=2 too small",
       [&](ggml_context* c) { return vr::encoder(c, w, h, 5, true).graph != nullptr; }},
      {"voxtral_realtime encoder(batched): invalid arg (n_mel_frames=9, n_batch=0)",
       [&](ggml_context* c) { return vr::encoder_batched(c, w, h, 9, 0, true).graph != nullptr; }},
      {"voxtral_realtime prefill: invalid arg (T=2049)",
       [&](ggml_context* c) { return vr::prefill(c, w, h, s().kv, nullptr, true, 2049, false).graph != nullptr; }},
      {"voxtral_realtime prefill(batched): invalid arg (T_prompt=4, n_batch=1)",
       [&](ggml_context* c) { return vr::prefill_batched(c, w, h, s().kv, nullptr, false, 4, 1).graph != nullptr; }},
      {"voxtral_realtime step: invalid arg (max_n_kv=0)",
       [&](ggml_context* c) { return vr::step(c, w, h, s().kv, nullptr, true, 0).graph != nullptr; }},
      {"voxtral_realtime step(batched): invalid arg (max_n_kv=8, n_batch=1)",
       [&](ggml_context* c) { return vr::step_batched(c, w, h, s().kv, nullptr, false, 8, 1).graph != nullptr; }},
      {"voxtral_realtime verify: invalid arg (T_verify=2 max_n_kv=4096)",
       [&](ggml_context* c) { return vr::verify(c, w, h, s().kv, nullptr, true, 2, 4096).graph != nullptr; }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(session_.get(), 16), TRANSCRIBE_OK);
    // A new capture for each case means the message has to come from this build and not from an
    // earlier one.
    LogCapture log;
    EXPECT_FALSE(c.build(s().graph_ctx)) << c.message;
    EXPECT_TRUE(log.has(3, c.message)) << c.message << "\n" << log.joined();
  }
  // 11 mel frames with S = 4: five encoder frames, one token, the fifth frame dropped.
  ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(session_.get(), 16), TRANSCRIBE_OK);
  const vr::EncoderGraph e = vr::encoder(s().graph_ctx, w, h, 11, true);
  ASSERT_NE(e.graph, nullptr);
  EXPECT_EQ(e.n_enc, 5);
  EXPECT_EQ(e.n_tokens, 1);
  EXPECT_EQ(e.proj_out->ne[1], 1);
  // A prefill as long as the cache is built.
  EXPECT_NE(vr::prefill(s().graph_ctx, w, h, s().kv, nullptr, true, 2048, false).graph, nullptr);
}

// The graphs are built but never computed, so no scheduler is set up and no inputs are written.
// Only the tap pointers and their names matter.
TEST_F(VoxtralRealtimeGraph, PrefillTapsNameTheFirstMiddleAndLastLayers) {
  struct Case {
    std::int32_t layers;
    std::vector<std::string> taps;  // first, middle, last; empty when absent
  };
  // A layer is tapped once, under the first role that fits. With one layer, block 0 is first,
  // middle and last, so the other two taps are null. With two, block 1 counts as the middle and
  // the last tap is null.
  const Case cases[] = {{1, {"dec.block.0.out", "", ""}},
                        {2, {"dec.block.0.out", "dec.block.1.out", ""}},
                        {4, {"dec.block.0.out", "dec.block.2.out", "dec.block.3.out"}}};
  for (const Case& c : cases) {
    Geometry g;
    g.dec_layers = c.layers;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(g));
    SessionPtr session = open_session(model.get());
    vr::Session& rs = as_realtime(session.get());
    ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(session.get(), 16), TRANSCRIBE_OK);
    const vr::PrefillGraph p =
        vr::prefill(rs.graph_ctx, rs.realtime().weights, rs.realtime().hparams, rs.kv, nullptr, true, 4, false);
    ASSERT_NE(p.graph, nullptr);
    const ggml_tensor* taps[] = {p.block0, p.block_mid, p.block_last};
    for (std::size_t i = 0; i < 3; ++i) {
      // An absent tap must be a null pointer, not a second pointer to a layer that is already
      // tapped.
      if (c.taps[i].empty()) {
        EXPECT_EQ(taps[i], nullptr) << c.layers << " " << i;
      } else {
        ASSERT_NE(taps[i], nullptr) << c.layers << " " << i;
        EXPECT_EQ(std::string(ggml_get_name(taps[i])), c.taps[i]);
      }
    }
  }
}

}  // namespace
}  // namespace voxtral_realtime_test
