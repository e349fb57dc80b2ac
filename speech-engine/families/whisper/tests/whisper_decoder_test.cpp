// The decoder graphs and the key/value cache: cross keys and values from the device-resident
// encoder output, a prompt prefill and a one-token step against the plain-loop reference, the
// cache-free decoder, the batched step, and the builders' and caches' refusals.

#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/tests/reference_forward.h"
#include "speech-engine/families/whisper/tests/whisper_fixture.h"
#include "speech-engine/families/whisper/whisper_encoder_pass.h"
#include "speech-engine/families/whisper/whisper_graphs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace whisper_test {
namespace {

using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;
using transcribe::whisper::WhisperModel;
using transcribe::whisper::WhisperSession;
namespace w = transcribe::whisper;

// Compares the decoder's numbers on a tiny model with a reference that recomputes everything from
// the tokens. The helpers share state through the session: prepare() encodes a window and fills
// the cross part of s.kv, prefill() writes self keys and values for positions 0 to n - 1, and
// step() adds one more, so they must be called in that order. A graph that is run is built in
// s.compute_ctx, allocated, given its inputs and then computed, because inputs have no memory
// before allocation. The refusal and mask tests only build graphs.
constexpr std::int32_t kFrames = 20;  // T_enc 10
constexpr std::size_t kCtxBytes = 16u << 20;

class WhisperDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    test_whisper::Geometry g;
    // The decoder layer count reappears as the literal 2 in the cache calls of these tests, so
    // both have to change together.
    g.dec_layers = 2;
    weights_ = test_whisper::make_tiny_whisper(g);
    transcribe_status status = -1;
    model_ = load_model(write_gguf_model(dir_, weights_), status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
  }

  WhisperModel& model() { return as_whisper(model_.get()); }

  // Encodes a window and fills the cross part of a fresh single cache.
  std::vector<float> prepare(WhisperSession& s, ggml_type cache_type) {
    std::vector<float> enc = encode(s, random_mel(kFrames, 8, 21), kFrames);
    // EXPECT instead of ASSERT, because gtest's fatal macros need a void function; a failure is
    // recorded and the helper carries on.
    EXPECT_EQ(enc.size(), 32u * 10u);
    w::kv_cache_free(s.kv);
    // Room for 16 token positions, 10 encoder frames (20 mel frames halved), model width 32 and 2
    // decoder layers. Frames and width have to agree with what encode() just produced.
    EXPECT_TRUE(w::kv_cache_init(s.kv, model().primary_backend, 16, 10, 32, 2, cache_type));
    EXPECT_TRUE(w::ensure_compute_ctx(s, kCtxBytes));
    // This graph takes no host input: it reads s.enc_out where the encoder pass left it, so
    // encode() must come first and no setter is called between allocate() and compute().
    const auto cross = w::build_cross_kv(s.compute_ctx, model().tensors, model().hparams, s.kv, s.enc_out, 10);
    EXPECT_NE(cross.graph, nullptr);
    EXPECT_TRUE(allocate(s, cross.graph));
    EXPECT_TRUE(compute(s, cross.graph));
    return enc;
  }

  // Prefills the prompt and answers its log-probabilities [n][V].
  std::vector<float> prefill(WhisperSession& s, const std::vector<std::int32_t>& prompt, bool flash) {
    const auto n = static_cast<std::int32_t>(prompt.size());
    EXPECT_TRUE(w::ensure_compute_ctx(s, kCtxBytes));
    // Zero past tokens, 10 encoder frames and a key padding of 1, so the self keys are exactly the
    // n prompt tokens. The false asks for normalised output, which the caller compares with a
    // log-softmax of the reference.
    const auto g =
        w::build_decoder_kv(s.compute_ctx, model().tensors, model().hparams, s.kv, n, 0, 10, 1, false, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    EXPECT_TRUE(allocate(s, g.graph));
    set_i32(g.token_ids, prompt);
    std::vector<std::int32_t> positions(prompt.size());
    for (std::int32_t i = 0; i < n; ++i) positions[static_cast<std::size_t>(i)] = i;
    set_i32(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions);
    // Row i may see itself and what came before, i + 1 keys: a three-token prompt opens 1, 2 and 3
    // keys.
    std::vector<std::int32_t> causal_open(prompt.size());
    for (std::int32_t i = 0; i < n; ++i) causal_open[static_cast<std::size_t>(i)] = i + 1;
    set_f32(g.causal_mask, mask_rows(n, n, causal_open));
    // A single-utterance cache pads its cross keys to a multiple of 256, so only 10 of the 256
    // keys are real; unmasked, attention would also spread over the other 246.
    set_f32(g.cross_mask, mask_rows(256, n, std::vector<std::int32_t>(prompt.size(), 10)));
    EXPECT_TRUE(compute(s, g.graph));
    s.kv.n_past = n;
    return get_f32(g.logits);
  }

  // One step at `position` with the step graph; answers raw logits [V].
  std::vector<float> step(WhisperSession& s, std::int32_t token, std::int32_t position, std::int32_t max_n_kv,
                          bool flash) {
    EXPECT_TRUE(w::ensure_compute_ctx(s, kCtxBytes));
    const auto g = w::build_step(s.compute_ctx, model().tensors, model().hparams, s.kv, max_n_kv, 10, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    EXPECT_TRUE(allocate(s, g.graph));
    set_i32(g.token_ids, {token});
    set_i32(g.pos_ids, {position});
    // Cache slot that receives the new key and value. It equals the position, since slots are
    // filled without gaps from 0.
    set_i64(g.kv_idx, {position});
    // Opens the filled slots plus the one this step writes: position 3 with max_n_kv 8 leaves keys
    // 0 to 3 open and hides 4 to 7. This mask is half-float, the cross mask below is not.
    set_f16(g.self_mask, mask_rows(max_n_kv, 1, {position + 1}));
    EXPECT_NE(g.cross_mask, nullptr);
    set_f32(g.cross_mask, mask_rows(256, 1, {10}));
    EXPECT_TRUE(compute(s, g.graph));
    return get_f32(g.logits);
  }

  TempDir dir_;
  test_whisper::TinyWhisper weights_;
  ModelPtr model_;
};

TEST_F(WhisperDecoder, PrefillAndStepMatchTheReference) {
  struct Case {
    const char* name;
    ggml_type cache;
    bool flash;
    double tolerance;
  };
  // Half-precision keys and values lose digits when stored, hence the wider bound for the F16
  // cache on both attention paths.
  const Case cases[] = {
      {"f32 cache, flash", GGML_TYPE_F32, true, 1e-5},
      {"f32 cache, soft-max", GGML_TYPE_F32, false, 1e-5},
      {"f16 cache, flash", GGML_TYPE_F16, true, 2e-3},
      {"f16 cache, soft-max", GGML_TYPE_F16, false, 2e-3},
  };
  const std::vector<std::int32_t> prompt{weights_.sot_id, weights_.transcribe_id, weights_.no_timestamps_id};
  const std::int32_t next = 4;
  for (const Case& c : cases) {
    SessionPtr session = open_session(model_.get(), 2);
    auto& s = as_whisper(session.get());
    const std::vector<float> enc = prepare(s, c.cache);
    const std::vector<float> logprobs = prefill(s, prompt, c.flash);
    const std::int32_t v = weights_.geometry.n_vocab;
    const std::vector<float> expected_prompt = reference_decoder_logits(weights_, enc, 10, prompt);
    EXPECT_LT(relative_error(logprobs, log_softmax_rows(expected_prompt, v)), c.tolerance) << c.name;

    // The reference has no cache and runs all four tokens again. Its last row must agree with what
    // the step computes from the three cached prompt tokens and the new one at position 3.
    std::vector<std::int32_t> tokens = prompt;
    tokens.push_back(next);
    const std::vector<float> expected_all = reference_decoder_logits(weights_, enc, 10, tokens);
    const std::vector<float> expected_last(expected_all.end() - v, expected_all.end());
    // The step graph sees only keys up to its max_n_kv; 8 leaves masked rows beyond the new one.
    const std::vector<float> logits = step(s, next, 3, 8, c.flash);
    EXPECT_LT(relative_error(logits, expected_last), c.tolerance) << c.name;
  }
}

TEST_F(WhisperDecoder, StepIsIdenticalForOneAndFourThreads) {
  std::vector<std::vector<float>> results;
  for (std::int32_t threads : {1, 4}) {
    SessionPtr session = open_session(model_.get(), threads);
    auto& s = as_whisper(session.get());
    prepare(s, GGML_TYPE_F16);
    prefill(s, {weights_.sot_id, 3}, true);
    results.push_back(step(s, 5, 2, 16, true));
  }
  ASSERT_EQ(results[0].size(), 40u);
  // Compared byte by byte, not with a tolerance: how the work is split between threads must not
  // change a single bit of the 40 logits.
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0);
}

TEST_F(WhisperDecoder, DecoderWithoutCacheMatchesTheReference) {
  SessionPtr session = open_session(model_.get(), 2);
  auto& s = as_whisper(session.get());
  const std::vector<float> enc = encode(s, random_mel(kFrames, 8, 9), kFrames);
  const std::vector<std::int32_t> tokens{weights_.sot_id, 1, 2, 3, 7};
  for (bool flash : {true, false}) {
    ASSERT_TRUE(w::ensure_compute_ctx(s, kCtxBytes));
    const auto g = w::build_decoder(s.compute_ctx, model().tensors, model().hparams, 5, 10, flash);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(allocate(s, g.graph));
    set_i32(g.token_ids, tokens);
    set_f32(g.encoder_out, enc);
    set_f32(g.causal_mask, mask_rows(5, 5, {1, 2, 3, 4, 5}));
    ASSERT_TRUE(compute(s, g.graph));
    const std::vector<float> expected = log_softmax_rows(reference_decoder_logits(weights_, enc, 10, tokens), 40);
    EXPECT_LT(relative_error(get_f32(g.logits), expected), 1e-5) << flash;
    EXPECT_EQ(g.logits->ne[0], 40);
    EXPECT_EQ(g.logits->ne[1], 5);
  }
  // One token needs no causal mask.
  ASSERT_TRUE(w::ensure_compute_ctx(s, kCtxBytes));
  const auto single = w::build_decoder(s.compute_ctx, model().tensors, model().hparams, 1, 10, true);
  ASSERT_NE(single.graph, nullptr);
  EXPECT_EQ(single.causal_mask, nullptr);
  EXPECT_EQ(single.logits->ne[1], 1);
}

TEST_F(WhisperDecoder, BatchedStepMatchesTheReferencePerUtterance) {
  SessionPtr session = open_session(model_.get(), 2);
  auto& s = as_whisper(session.get());
  // The second encode writes over s.enc_out, as both windows have the same size, so the first
  // result survives only in its host copy.
  const std::vector<float> enc_a = encode(s, random_mel(kFrames, 8, 31), kFrames);
  const std::vector<float> enc_b = encode(s, random_mel(kFrames, 8, 32), kFrames);
  ASSERT_TRUE(w::kv_cache_init_batched(s.kv, model().primary_backend, 8, 10, 32, 2, 2, GGML_TYPE_F32));
  // A cache for two utterances is not padded to 256, and its self keys carry the suffix _b in
  // their name.
  EXPECT_EQ(s.kv.n_cross_pad, 10);
  EXPECT_STREQ(ggml_get_name(s.kv.self_k), "kv_self_k_b");

  ASSERT_TRUE(w::ensure_compute_ctx(s, kCtxBytes));
  const auto cross = w::build_cross_kv_batched(s.compute_ctx, model().tensors, model().hparams, s.kv, 10, 2);
  ASSERT_NE(cross.graph, nullptr);
  ASSERT_TRUE(allocate(s, cross.graph));
  std::vector<float> both = enc_a;
  both.insert(both.end(), enc_b.begin(), enc_b.end());
  set_f32(cross.encoder_out, both);
  ASSERT_TRUE(compute(s, cross.graph));

  const std::vector<std::vector<std::int32_t>> tokens{{weights_.sot_id, 3, 9}, {weights_.sot_id, 12, 1}};
  std::vector<float> last;
  // No prefill here: the prompts are fed token by token, and each step attends to the keys that
  // earlier steps left in s.kv, so the positions must run in order.
  for (std::int32_t position = 0; position < 3; ++position) {
    ASSERT_TRUE(w::ensure_compute_ctx(s, kCtxBytes));
    const auto g = w::build_step_batched(s.compute_ctx, model().tensors, model().hparams, s.kv, 8, 10, 2, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(allocate(s, g.graph));
    set_i32(g.token_ids, {tokens[0][position], tokens[1][position]});
    set_i32(g.pos_ids, {position, position});
    // Both utterances write the same slot number, each in its own part of the cache.
    set_i64(g.kv_idx, {position, position});
    set_f16(g.self_mask, mask_rows(8, 2, {position + 1, position + 1}));
    set_f16(g.cross_mask, mask_rows(10, 2, {10, 10}));
    ASSERT_TRUE(compute(s, g.graph));
    last = get_f32(g.logits);
  }
  ASSERT_EQ(last.size(), 80u);
  const std::vector<const std::vector<float>*> encs{&enc_a, &enc_b};
  for (std::size_t b = 0; b < 2; ++b) {
    // The reference sees each utterance alone, so any mixing between the two would show up as an
    // error. Utterance b owns logits 40b to 40b + 39 of the last step.
    const std::vector<float> all = reference_decoder_logits(weights_, *encs[b], 10, tokens[b]);
    const std::vector<float> expected(all.end() - 40, all.end());
    const std::vector<float> actual(last.begin() + static_cast<std::ptrdiff_t>(b * 40),
                                    last.begin() + static_cast<std::ptrdiff_t>((b + 1) * 40));
    EXPECT_LT(relative_error(actual, expected), 1e-4) << "utterance " << b;
  }
}

TEST_F(WhisperDecoder, BuildersRefuseSizesTheCacheCannotHold) {
  SessionPtr session = open_session(model_.get(), 1);
  auto& s = as_whisper(session.get());
  ASSERT_TRUE(w::kv_cache_init(s.kv, model().primary_backend, 16, 10, 32, 2, GGML_TYPE_F32));
  ASSERT_TRUE(w::ensure_compute_ctx(s, kCtxBytes));
  ggml_context* ctx = s.compute_ctx;
  const auto& t = model().tensors;
  const auto& h = model().hparams;
  {
    LogCapture log;
    // 15 past tokens plus 2 new ones need 17 slots of 16.
    EXPECT_EQ(w::build_decoder_kv(ctx, t, h, s.kv, 2, 15, 10, 1, false, true).graph, nullptr);
    EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=17 exceeds n_ctx=16"));
  }
  // 15 plus 1 is exactly 16, so the last slot is still usable.
  EXPECT_NE(w::build_decoder_kv(ctx, t, h, s.kv, 1, 15, 10, 1, false, true).graph, nullptr);
  {
    LogCapture log;
    EXPECT_EQ(w::build_step(ctx, t, h, s.kv, 17, 10, true).graph, nullptr);
    EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
    EXPECT_EQ(w::build_step(ctx, t, h, s.kv, 0, 10, true).graph, nullptr);
    EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=0, T_enc=10)"));
  }
  {
    LogCapture log;
    EXPECT_EQ(w::build_decoder(ctx, t, h, 17, 10, true).graph, nullptr);
    EXPECT_TRUE(
        log.has(transcribe::TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=17 exceeds max_target_positions=16"));
  }
  {
    LogCapture log;
    EXPECT_EQ(w::build_step_batched(ctx, t, h, s.kv, 8, 10, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path"));
  }
  {
    LogCapture log;
    EXPECT_EQ(w::build_cross_kv(ctx, t, h, s.kv, nullptr, 10).graph, nullptr);
    EXPECT_EQ(log.count_containing("whisper cross_kv: invalid arg (ctx="), 1);
  }
}

TEST_F(WhisperDecoder, MasksAppearOnlyWhereKeysNeedHiding) {
  SessionPtr session = open_session(model_.get(), 1);
  auto& s = as_whisper(session.get());
  const auto& t = model().tensors;
  const auto& h = model().hparams;
  struct Case {
    const char* name;
    std::int32_t n_cross;  // cache built for this many frames
    std::int32_t n_enc;
    std::int32_t n_tokens;
    std::int32_t n_past;
    // The key count n_past + n_tokens is rounded up to a multiple of this: 5 + 1 = 6 stays 6 with
    // 1 and becomes 32 with 32.
    std::int32_t kv_pad;
    // Expected when several tokens must not see later ones, or when padding needs hiding: 6 keys
    // rounded to 32 leave 26 empty. One token over exactly 6 filled keys may see them all.
    bool causal;
    std::int64_t causal_keys;
    // Expected when the cross padding exceeds the frames: 100 frames pad to 256 and 257 to 512,
    // while 256 fit exactly and need no mask.
    bool cross;
    std::int32_t cross_pad;
  };
  const Case cases[] = {
      {"one token, no pad", 100, 100, 1, 5, 1, false, 0, true, 256},
      {"one token, pad 32", 100, 100, 1, 5, 32, true, 32, true, 256},
      {"prompt", 100, 100, 3, 0, 1, true, 3, true, 256},
      {"exactly 256 frames", 256, 256, 1, 0, 1, false, 0, false, 256},
      {"257 frames", 257, 257, 1, 0, 1, false, 0, true, 512},
  };
  for (const Case& c : cases) {
    w::kv_cache_free(s.kv);
    ASSERT_TRUE(w::kv_cache_init(s.kv, model().primary_backend, 48, c.n_cross, 32, 2, GGML_TYPE_F16)) << c.name;
    EXPECT_EQ(s.kv.n_cross_pad, c.cross_pad) << c.name;
    ASSERT_TRUE(w::ensure_compute_ctx(s, kCtxBytes));
    const auto g = w::build_decoder_kv(s.compute_ctx, t, h, s.kv, c.n_tokens, c.n_past, c.n_enc, c.kv_pad, true, true);
    ASSERT_NE(g.graph, nullptr) << c.name;
    EXPECT_EQ(g.causal_mask != nullptr, c.causal) << c.name;
    if (c.causal) {
      EXPECT_EQ(g.causal_mask->ne[0], c.causal_keys) << c.name;
    }
    EXPECT_EQ(g.cross_mask != nullptr, c.cross) << c.name;
    // With the flag before flash set to true, no log-softmax is added and both fields name the
    // same tensor.
    EXPECT_EQ(g.logits, g.logits_raw) << c.name;
  }
}

TEST(WhisperKVCache, InitFreeAndRefusals) {
  transcribe::BackendSet backends;
  ASSERT_EQ(transcribe::transcribe_init_backends(TRANSCRIBE_BACKEND_CPU, 0, "test", backends), TRANSCRIBE_OK);
  w::WhisperKVCache cache;
  {
    LogCapture log;
    EXPECT_FALSE(w::kv_cache_init(cache, backends.primary, 8, 10, 32, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=8 (only F16/F32)"));
    EXPECT_EQ(cache.ctx, nullptr);
    EXPECT_FALSE(w::kv_cache_init_batched(cache, backends.primary, 8, 10, 32, 2, 3, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=8"));
  }
  // A batch of one takes the single-utterance layout: 200 frames are padded to 256 and the tensor
  // names have no batch suffix.
  ASSERT_TRUE(w::kv_cache_init_batched(cache, backends.primary, 8, 200, 32, 2, 1, GGML_TYPE_F16));
  EXPECT_EQ(cache.n_batch, 1);
  EXPECT_EQ(cache.n_cross_pad, 256);
  EXPECT_STREQ(ggml_get_name(cache.cross_k), "kv_cross_k");
  EXPECT_EQ(ggml_nelements(cache.self_k), 8 * 32 * 2);
  EXPECT_EQ(ggml_nelements(cache.cross_v), 256 * 32 * 2);
  // Filled with a nonzero value so that the zeros counted below must have come from the tensor: a
  // new cache starts cleared, padding frames included.
  std::vector<ggml_fp16_t> zeros(static_cast<std::size_t>(ggml_nelements(cache.cross_v)), 1);
  ggml_backend_tensor_get(cache.cross_v, zeros.data(), 0, ggml_nbytes(cache.cross_v));
  EXPECT_EQ(std::count(zeros.begin(), zeros.end(), ggml_fp16_t{0}), static_cast<std::ptrdiff_t>(zeros.size()));

  ASSERT_TRUE(w::kv_cache_init_batched(cache, backends.primary, 8, 10, 32, 2, 3, GGML_TYPE_F32));
  EXPECT_EQ(cache.n_batch, 3);
  EXPECT_EQ(cache.n_cross_pad, 10);
  EXPECT_EQ(ggml_nelements(cache.self_k), 8 * 32 * 2 * 3);
  w::kv_cache_free(cache);
  EXPECT_EQ(cache.ctx, nullptr);
  EXPECT_EQ(cache.self_k, nullptr);
  EXPECT_EQ(cache.n_batch, 1);
  // Freeing drops the tensors and puts n_batch back to 1, yet n_ctx keeps its old value, so n_ctx
  // alone doesn't tell whether a cache is live.
  EXPECT_EQ(cache.n_ctx, 8);
  w::kv_cache_free(cache);  // twice is fine
}

}  // namespace
}  // namespace whisper_test
