// The graphs against plain double-precision loops written from their definitions: the SAN-M
// encoder over the run's stacked features, the adaptor over the encoder output, and the prefill
// whose audio positions take the adaptor frames while every other position takes its token's
// embedding; F16 weights stay close to F32.
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/funasr_nano/funasr_nano_decoder_graph.h"
#include "speech-engine/families/funasr_nano/funasr_nano_encoder_graph.h"
#include "speech-engine/families/funasr_nano/funasr_nano_prompt.h"
#include "speech-engine/families/funasr_nano/tests/funasr_nano_fixture.h"
#include "speech-engine/families/sensevoice/sanm/sinusoid_positions.h"
#include "speech-engine/families/sensevoice/sanm/tests/sanm_reference.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <cmath>

namespace funasr_nano_test {
namespace {

namespace ref = transcribe::sensevoice::sanm_test;
namespace conf = transcribe::conformer_test;
using ref::Host;
using test_funasr_nano::Geometry;
using test_funasr_nano::make_tiny_funasr_nano;
using test_funasr_nano::TinyFunAsrNano;
using transcribe::testing::TempDir;
using transcribe::testing::worst_error;

// The reference loops read these floats whatever type a case stores the tensor in, which is why
// the F16 and Q8_0 cases need wider tolerances. The result refers into m, so m must outlive it.
const std::vector<float>& values(const TinyFunAsrNano& m, const std::string& name) { return m.at(name).values; }

// The values are matched to LayerValues by position alone, so their order here must follow its
// fields. The prefix comes without a trailing dot, because each suffix brings its own. The fsmn
// kernel is the one weight here without a bias.
ref::LayerValues sanm_layer(const TinyFunAsrNano& m, const std::string& p) {
  auto v = [&](const char* suffix) { return values(m, p + suffix); };
  return ref::LayerValues{v(".norm_attn.weight"), v(".norm_attn.bias"), v(".attn.qkv.weight"),  v(".attn.qkv.bias"),
                          v(".attn.out.weight"),  v(".attn.out.bias"),  v(".attn.fsmn.weight"), v(".norm_ffn.weight"),
                          v(".norm_ffn.bias"),    v(".ffn.fc1.weight"), v(".ffn.fc1.bias"),     v(".ffn.fc2.weight"),
                          v(".ffn.fc2.bias")};
}

// [d_model, T] of the stacked features (T rows of d_input).
Host reference_encoder(const TinyFunAsrNano& m, const std::vector<float>& features) {
  const Geometry& g = m.geometry;
  // The features are a flat list, so the frame count follows from its length: 240 values at a
  // d_input of 24 are 10 frames.
  const std::int64_t d_in = g.d_input(), t = static_cast<std::int64_t>(features.size()) / d_in;
  std::vector<float> positions;
  transcribe::sensevoice::sinusoid_pos_enc(positions, static_cast<std::int32_t>(d_in), static_cast<std::int32_t>(t));
  Host x = Host::zeros({d_in, t, 1, 1});
  for (std::int64_t f = 0; f < t; ++f) {
    for (std::int64_t i = 0; i < d_in; ++i) {
      const std::size_t at = static_cast<std::size_t>(f * d_in + i);
      // The scale is the root of d_model, not of the wider input d_in, and it touches the features
      // only. With d_model 16 a feature of 0.5 becomes 0.5 x 4 = 2, and the unscaled position
      // value is added after that.
      x.at(i, f) = static_cast<float>(features[at] * std::sqrt(static_cast<double>(g.d_model)) + positions[at]);
    }
  }
  // The first layer takes rows of d_input and gives rows of d_model, so it needs a shape of its
  // own and the true flag. The later layers keep the width.
  const ref::Shape first{d_in, g.d_model, g.enc_heads, g.d_ff, g.kernel_size};
  const ref::Shape rest{g.d_model, g.d_model, g.enc_heads, g.d_ff, g.kernel_size};
  x = ref::reference_layer(first, sanm_layer(m, "enc.encoders0.0"), x, true);
  // n_blocks counts the first layer too, so this loop runs n_blocks - 1 times. Three blocks read
  // encoders0.0, then encoders.0 and encoders.1.
  for (int i = 0; i + 1 < g.n_blocks; ++i) {
    x = ref::reference_layer(rest, sanm_layer(m, "enc.encoders." + std::to_string(i)), x, false);
  }
  // This norm sits between the main and the tp stack. With tp_blocks at 0 the loop below does
  // nothing, and the output still passes through both after_norm and tp_norm.
  x = ref::norm(x, values(m, "enc.after_norm.weight"), values(m, "enc.after_norm.bias"));
  for (int i = 0; i < g.tp_blocks; ++i) {
    x = ref::reference_layer(rest, sanm_layer(m, "enc.tp_encoders." + std::to_string(i)), x, false);
  }
  return ref::norm(x, values(m, "enc.tp_norm.weight"), values(m, "enc.tp_norm.bias"));
}

// The argument is taken by value, so the caller's matrix keeps its negative entries.
Host relu(Host x) {
  for (float& v : x.v) v = std::max(v, 0.0f);
  return x;
}

// The weight is laid out as [in, out] with the input index running fastest, so in must be the
// width of a row of x and out becomes the width of the result.
Host dense(const TinyFunAsrNano& m, const std::string& p, std::int64_t in, std::int64_t out, const Host& x) {
  return conf::linear(Host({in, out, 1, 1}, values(m, p + ".weight")), values(m, p + ".bias"), x);
}

// Every frame attends every frame, heads side by side, scale 1 / sqrt(head width).
Host full_attention(const Host& q, const Host& k, const Host& v, std::int64_t heads) {
  // Head h owns channels h * hd to h * hd + hd - 1 of each frame. heads must divide D, or the last
  // channels would stay zero in the output.
  const std::int64_t D = q.ne[0], T = q.ne[1], hd = D / heads;
  Host out = Host::zeros({D, T, 1, 1});
  for (std::int64_t h = 0; h < heads; ++h) {
    for (std::int64_t i = 0; i < T; ++i) {
      std::vector<double> w(static_cast<std::size_t>(T));
      // The largest score is subtracted before the exponential, so the top weight is exp(0) = 1.
      // The exponentials cannot overflow and their sum is at least 1 for finite scores, which
      // keeps the division below well defined.
      double top = -1e300;
      for (std::int64_t j = 0; j < T; ++j) {
        double dot = 0.0;
        for (std::int64_t e = 0; e < hd; ++e) dot += static_cast<double>(q.at(h * hd + e, i)) * k.at(h * hd + e, j);
        w[static_cast<std::size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
        top = std::max(top, w[static_cast<std::size_t>(j)]);
      }
      double sum = 0.0;
      // Each score is replaced by its exponential while the sum is taken. The division by the sum
      // waits for the weighted average below, so w itself is never normalised.
      for (double& x : w) sum += (x = std::exp(x - top));
      for (std::int64_t e = 0; e < hd; ++e) {
        double acc = 0.0;
        for (std::int64_t j = 0; j < T; ++j) acc += w[static_cast<std::size_t>(j)] / sum * v.at(h * hd + e, j);
        out.at(h * hd + e, i) = static_cast<float>(acc);
      }
    }
  }
  return out;
}

// [hidden, T] of the encoder output [d_model, T]; the tiny files use epsilon 1e-5, as layer_norm.
Host reference_adaptor(const TinyFunAsrNano& m, const Host& encoded) {
  const Geometry& g = m.geometry;
  const std::int64_t D = g.hidden;
  // Two dense layers with a ReLU between them bring the encoder width to the decoder width before
  // the blocks run. The number of frames does not change here or in the blocks, so the caller does
  // the cutting to n_audio frames.
  Host x = dense(m, "adaptor.linear2", g.pre_ffn_dim, D,
                 relu(dense(m, "adaptor.linear1", g.d_model, g.pre_ffn_dim, encoded)));
  for (int b = 0; b < g.ad_blocks; ++b) {
    const std::string p = "adaptor.blocks." + std::to_string(b);
    // Each half of a block normalises its input first and adds its result to the input as it was
    // before the norm. Query, key and value all come from the same normalised frames.
    const Host a = conf::layer_norm(x, values(m, p + ".norm_attn.weight"), values(m, p + ".norm_attn.bias"));
    const Host att = full_attention(dense(m, p + ".attn.q", D, D, a), dense(m, p + ".attn.k", D, D, a),
                                    dense(m, p + ".attn.v", D, D, a), g.ad_heads);
    x = conf::add(x, dense(m, p + ".attn.out", D, D, att));
    const Host f = conf::layer_norm(x, values(m, p + ".norm_ffn.weight"), values(m, p + ".norm_ffn.bias"));
    x = conf::add(x,
                  dense(m, p + ".ffn.fc2", g.block_ffn_dim, D, relu(dense(m, p + ".ffn.fc1", D, g.block_ffn_dim, f))));
  }
  return x;
}

// The first token's logits of a prompt whose audio positions hold `audio` rows.
std::vector<float> reference_prefill(const TinyFunAsrNano& m, const transcribe::causal_lm::AudioPrompt& prompt,
                                     const std::vector<float>& audio, const transcribe::causal_lm::HParams& hp) {
  namespace lm = transcribe::causal_lm::testing;
  const Geometry& g = m.geometry;
  const std::size_t H = static_cast<std::size_t>(g.hidden);
  const std::vector<float>& table = values(m, "dec.token_embd.weight");
  lm::Matrix x;
  for (std::size_t p = 0; p < prompt.tokens.size(); ++p) {
    const auto i = static_cast<std::int32_t>(p);
    // The audio window is half open. With a prefix of 5 and 3 audio frames, positions 5, 6 and 7
    // take audio rows 0, 1 and 2, and position 8 is back to the token table. The audio list must
    // therefore hold at least n_audio rows of H floats, and the token ids inside the window have
    // no effect on the result.
    const bool spliced = i >= prompt.prefix_len && i < prompt.prefix_len + prompt.n_audio;
    const float* row = spliced ? audio.data() + static_cast<std::size_t>(i - prompt.prefix_len) * H
                               : table.data() + static_cast<std::size_t>(prompt.tokens[p]) * H;
    x.emplace_back(row, row + H);
  }
  for (int l = 0; l < g.dec_layers; ++l) {
    const std::string p = "dec.layers." + std::to_string(l) + ".";
    // The layer gets its weights and norms without any bias, including the separate norms for
    // queries and keys. The output of one layer is the input of the next for all positions, since
    // later layers attend to the earlier positions as well.
    lm::HostLayer layer;
    layer.attn_norm = values(m, p + "norm_attn.weight");
    layer.ffn_norm = values(m, p + "norm_ffn.weight");
    layer.wq = values(m, p + "attn.q.weight");
    layer.wk = values(m, p + "attn.k.weight");
    layer.wv = values(m, p + "attn.v.weight");
    layer.wo = values(m, p + "attn.o.weight");
    layer.q_norm = values(m, p + "attn.q_norm.weight");
    layer.k_norm = values(m, p + "attn.k_norm.weight");
    layer.gate = values(m, p + "ffn.gate.weight");
    layer.up = values(m, p + "ffn.up.weight");
    layer.down = values(m, p + "ffn.down.weight");
    x = lm::reference_layer(layer, hp, x).out;
  }
  // Only the last position predicts the next token, so the final norm and the output product are
  // worked out for that row alone.
  const std::vector<float>& last = x.back();
  double ss = 0.0;
  for (float v : last) ss += static_cast<double>(v) * v;
  // This is the reciprocal of the root mean square, with epsilon inside the root. Unlike
  // layer_norm in the adaptor, no mean is subtracted and no bias follows. A row of 3 and 4 has a
  // mean square of 12.5, so it is scaled by about 0.283.
  const double scale = 1.0 / std::sqrt(ss / static_cast<double>(H) + hp.rms_eps);
  const std::vector<float>& norm = values(m, "dec.output_norm.weight");
  const std::size_t vocab = table.size() / H;
  std::vector<float> logits(vocab);
  for (std::size_t t = 0; t < vocab; ++t) {
    double acc = 0.0;
    // The token embedding table also serves as the output matrix: a token's logit is the product
    // of the normalised row with that token's embedding.
    for (std::size_t e = 0; e < H; ++e) acc += last[e] * scale * norm[e] * table[t * H + e];
    logits[t] = static_cast<float>(acc);
  }
  return logits;
}

// The prefill graph on the session's scheduler and cache: the first token's logits.
std::vector<float> graph_prefill(transcribe::funasr_nano::FunAsrNanoSession& s,
                                 const transcribe::causal_lm::AudioPrompt& prompt, const std::vector<float>& audio,
                                 bool flash) {
  const auto& m = s.funasr();
  const auto t = static_cast<std::int32_t>(prompt.tokens.size());
  // The checks in this helper are EXPECT and not ASSERT, because ASSERT needs a function that
  // returns nothing. A missing graph therefore gives back an empty vector after the failure is
  // recorded.
  EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(&s, 16), TRANSCRIBE_OK);
  const auto g = transcribe::funasr_nano::decoder(s.graph_ctx, m.weights, m.hparams, s.kv, t, prompt.n_audio,
                                                  prompt.prefix_len, prompt.suffix_len, flash, true);
  EXPECT_NE(g.graph, nullptr);
  if (g.graph == nullptr) return {};
  // The scheduler drops the allocation of the previous graph before it places this one. The inputs
  // can be written only after the allocation, since until then their tensors have no memory behind
  // them.
  ggml_backend_sched_reset(s.sched);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
  ggml_backend_tensor_set(g.input_ids, prompt.tokens.data(), 0, prompt.tokens.size() * sizeof(std::int32_t));
  // The byte count comes from the tensor and not from the vector, so audio must hold at least as
  // many floats as the graph's audio input.
  ggml_backend_tensor_set(g.audio, audio.data(), 0, ggml_nbytes(g.audio));
  std::vector<std::int32_t> positions(static_cast<std::size_t>(t));
  for (std::int32_t i = 0; i < t; ++i) positions[static_cast<std::size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  const std::vector<ggml_fp16_t> mask = transcribe::causal_lm::causal_mask_f16(t);
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> logits(static_cast<std::size_t>(m.hparams.dec_vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return logits;
}

// The run fills the session with features, encoder output and adaptor output, which are then
// compared stage by stage with the loops. The prefill is built a second time by graph_prefill, so
// that its logits can be read directly.
TEST(FunAsrNanoGraphs, EncoderAdaptorAndSplicedPrefillMatchThePlainLoops) {
  struct Case {
    const char* name;
    Geometry geometry;
    std::int32_t samples;
    // It is given to worst_error for both of its limits, and a result of at most 1.0 means that
    // the output stays within them.
    double tolerance;
  };
  Geometry two_blocks;
  two_blocks.n_blocks = 2;
  two_blocks.tp_blocks = 0;
  two_blocks.ad_blocks = 1;
  Geometry full_rate;
  full_rate.low_frame_rate = false;
  full_rate.dec_heads = 2;
  full_rate.kv_heads = 1;
  Geometry half;
  half.matrix_type = GGML_TYPE_F16;
  half.fsmn_type = GGML_TYPE_F16;
  // Q8_0 packs a row in blocks of 32 values, so the widths set here are 32 or 64 and their rows
  // fill whole blocks.
  Geometry q8;
  q8.d_model = 32;
  q8.d_ff = 64;
  q8.pre_ffn_dim = 32;
  q8.block_ffn_dim = 64;
  q8.hidden = 32;
  q8.intermediate = 32;
  q8.matrix_type = GGML_TYPE_Q8_0;
  q8.embedding_type = GGML_TYPE_Q8_0;
  const Case cases[] = {{"three main, two tp layers", Geometry{}, kSecond, 2e-3},
                        {"q8_0 weights", q8, kSecond, 8e-2},
                        {"two main layers, no tp stack", two_blocks, 9000, 2e-3},
                        {"full frame rate, one kv head", full_rate, 5000, 2e-3},
                        {"f16 weights", half, kSecond, 3e-2}};
  for (const Case& c : cases) {
    const TinyFunAsrNano tiny = make_tiny_funasr_nano(c.geometry);
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    ASSERT_NE(model, nullptr) << c.name;
    // F32 keys and values, so the cache adds no rounding of its own.
    SessionPtr session = open_session(model.get(), 1, 1);
    const std::vector<float> audio = test_audio(c.samples, 8);
    const transcribe_run_params params = default_run_params();
    const transcribe_status status = transcribe_run(session.get(), audio.data(), c.samples, &params);
    // Tiny made-up weights need not produce an end token, so a truncated text is accepted too. The
    // checks below use only the features and stage outputs that the run leaves behind.
    ASSERT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.name;
    auto& s = as_funasr(session.get());

    const Host encoded = reference_encoder(tiny, s.features);
    EXPECT_LE(worst_error(s.enc_out, encoded.v, c.tolerance, c.tolerance), 1.0) << c.name << " encoder";
    // The adaptor loop starts from the session's own encoder output and not from the reference
    // one. Rounding in the encoder thus does not count against the adaptor, and a failure points
    // to the stage that caused it.
    const Host adapted = reference_adaptor(tiny, Host({c.geometry.d_model, encoded.ne[1], 1, 1}, s.enc_out));
    EXPECT_LE(worst_error(s.adaptor_out, adapted.v, c.tolerance, c.tolerance), 1.0) << c.name << " adaptor";

    const std::int32_t t_lfr = static_cast<std::int32_t>(encoded.ne[1]);
    const std::int32_t n_audio = transcribe::funasr_nano::audio_token_count(t_lfr, c.geometry.low_frame_rate);
    // The low rate makes one audio token of eight stacked frames and rounds up: 17 frames give (17
    // + 7) / 8 = 3 tokens. At full rate each frame is a token.
    EXPECT_EQ(n_audio, c.geometry.low_frame_rate ? (t_lfr + 7) / 8 : t_lfr) << c.name;
    transcribe::causal_lm::AudioPrompt prompt;
    const auto& m = s.funasr();
    ASSERT_EQ(transcribe::funasr_nano::build_prompt(m.tokenizer_, m.chat, "de", true, n_audio, prompt), TRANSCRIBE_OK);
    // Frames that would sit past the audio part are left out: the first n_audio adaptor frames only.
    const std::vector<float> first_frames(
        s.adaptor_out.begin(), s.adaptor_out.begin() + static_cast<std::ptrdiff_t>(n_audio) * c.geometry.hidden);
    const std::vector<float> expected =
        reference_prefill(tiny, prompt, first_frames, transcribe::funasr_nano::decoder_hparams(m.hparams));
    // Both attention paths must agree with the same expected logits, which are worked out once
    // before the loop.
    for (bool flash : {true, false}) {
      const std::vector<float> logits = graph_prefill(s, prompt, first_frames, flash);
      EXPECT_LE(worst_error(logits, expected, c.tolerance, c.tolerance), 1.0)
          << c.name << (flash ? " flash" : " soft-max");
    }
  }
}

// One step after a prefill gives the logits a prefill one token longer gives.
TEST(FunAsrNanoGraphs, PrefillAndOneStepEqualALongerPrefill) {
  const TinyFunAsrNano tiny = make_tiny_funasr_nano(Geometry{});
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny);
  SessionPtr session = open_session(model.get(), 1, 1);
  auto& s = as_funasr(session.get());
  const auto& m = s.funasr();
  // No run has been made on this session, and graph_prefill uses the scheduler without creating
  // it, so it has to be set up here.
  ASSERT_TRUE(transcribe::funasr_nano::ensure_sched(s));
  const std::int32_t n_audio = 3;
  // The frames need not come from speech: both sides get the same 3 x hidden numbers, and only
  // their agreement counts.
  const std::vector<float> frames = test_audio(n_audio * tiny.geometry.hidden, 4);
  transcribe::causal_lm::AudioPrompt prompt;
  ASSERT_EQ(transcribe::funasr_nano::build_prompt(m.tokenizer_, m.chat, nullptr, false, n_audio, prompt),
            TRANSCRIBE_OK);
  const auto t = static_cast<std::int32_t>(prompt.tokens.size());
  const std::int32_t next = tiny.id(test_funasr_nano::piece(" hello"));
  transcribe::causal_lm::AudioPrompt longer = prompt;
  longer.tokens.push_back(next);
  // The added token lies behind the audio, so it belongs to the suffix. The length has to grow
  // with the token list, because the graph receives the part lengths and the total separately.
  longer.suffix_len += 1;
  for (bool flash : {true, false}) {
    const std::vector<float> expected = graph_prefill(s, longer, frames, flash);
    graph_prefill(s, prompt, frames, flash);  // fills rows 0 .. t - 1 of the cache
    // The step graph is built in the same context as the prefill graph. The logits were already
    // copied to host memory, so nothing of the old graph is needed after this reset.
    ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(&s, 8), TRANSCRIBE_OK);
    // The step sees this many cache rows. It must be greater than t, because the mask below opens
    // entries 0 to t.
    const std::int32_t n_kv = 128;
    const auto g = transcribe::funasr_nano::step(s.graph_ctx, m.weights, m.hparams, s.kv, n_kv, flash);
    ASSERT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
    // The prompt fills rows 0 to t - 1, so the new token has both position t and row t. The row
    // index is written as 64 bits and the position as 32, hence the separate variable.
    const std::int64_t row = t;
    ggml_backend_tensor_set(g.input_id, &next, 0, sizeof(next));
    ggml_backend_tensor_set(g.position, &t, 0, sizeof(t));
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
    std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    // Zero leaves a score unchanged and minus infinity removes it. The bound includes t because
    // the token also attends to itself: with t = 20, 21 rows are open and the other 107 stay
    // closed.
    for (std::int32_t j = 0; j <= t; ++j) mask[static_cast<std::size_t>(j)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits(expected.size());
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    EXPECT_LE(worst_error(logits, expected, 1e-3, 1e-3), 1.0) << (flash ? "flash" : "soft-max");
    // The start value is no valid token id. The graph's own choice is compared with a host search
    // over the logits of the same step, so rounding against the prefill plays no part.
    std::int32_t argmax = -1;
    ggml_backend_tensor_get(g.argmax, &argmax, 0, sizeof(argmax));
    EXPECT_EQ(argmax, transcribe::causal_lm::host_argmax(logits.data(), static_cast<std::int64_t>(logits.size())));
  }
}

}  // namespace
}  // namespace funasr_nano_test
