// The encoder, projector and decoder graphs against their double-precision plain-loop
// definitions, the equivalences of their paths (flash and soft-max attention, F16 and Q8_0
// weights, one window and many, prefill plus a step against a longer prefill), the builders'
// refusals and the names of the decoder's taps.
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/families/voxtral/tests/voxtral_fixture.h"
#include "speech-engine/families/voxtral/tests/voxtral_reference.h"
#include "speech-engine/families/voxtral/voxtral_decoder_graph.h"
#include "speech-engine/families/voxtral/voxtral_encoder_graph.h"
#include "speech-engine/families/voxtral/voxtral_inputs.h"
#include "speech-engine/families/voxtral/voxtral_prompt.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <functional>

namespace voxtral_test {
namespace {

using namespace transcribe::voxtral;
using test_voxtral::Geometry;
using test_voxtral::make_tiny_voxtral;
using test_voxtral::TinyVoxtral;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// The mel is stored bin after bin, while the packed window holds the bins of one frame side by
// side.
TEST(VoxtralWindows, WindowPackingIsFrameMajor) {
  // Two bins of four frames; windows of two frames.
  const std::vector<float> mel{1, 2, 3, 4, 10, 20, 30, 40};
  // Window 1 covers frames 2 and 3. Frame 2 holds 3 in the first bin and 30 in the second, frame 3
  // holds 4 and 40, which gives 3, 30, 4, 40.
  std::vector<float> out(4);
  pack_window(mel, 2, 4, 1, 2, out.data());
  EXPECT_EQ(out, (std::vector<float>{3, 30, 4, 40}));
  // The count rounds up: 1 and 2560 frames need one window of 2560, and 2561 need two. An exact
  // multiple adds no empty window.
  EXPECT_EQ(window_count(1, 2560), 1);
  EXPECT_EQ(window_count(2560, 2560), 1);
  EXPECT_EQ(window_count(2561, 2560), 2);
  EXPECT_EQ(window_count(480000 * 3, 480000), 3);
}

// The batched encoder over every window of a session's mel, on the session's scheduler.
std::vector<float> batched_encoder(VoxtralSession& s, std::int32_t windows) {
  const VoxtralModel& m = s.voxtral();
  const VoxtralHParams& h = m.hparams;
  // The encoder halves the frame count, so a window has two mel frames for each source position; 8
  // positions need 16 frames.
  const std::int32_t frames_per_window = 2 * h.max_source_positions;
  const auto frames = static_cast<std::int32_t>(s.mel.size() / static_cast<std::size_t>(h.enc_num_mel_bins));
  // Floats in one packed window. With 16 frames and the tiny model's 8 bins that is 128, so window
  // k starts at offset 128 * k.
  const std::size_t per = static_cast<std::size_t>(frames_per_window) * static_cast<std::size_t>(h.enc_num_mel_bins);
  std::vector<float> packed(per * static_cast<std::size_t>(windows));
  for (std::int32_t k = 0; k < windows; ++k) {
    pack_window(s.mel, h.enc_num_mel_bins, frames, k, frames_per_window, packed.data() + k * per);
  }
  EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(&s, 32), TRANSCRIBE_OK);
  const VoxtralEncoderBatchGraph g = encoder_batched(s.graph_ctx, m.weights, h, frames_per_window, windows, true);
  EXPECT_NE(g.graph, nullptr);
  // The scheduler still holds the allocation of its previous graph, so it is reset before this one
  // is allocated.
  ggml_backend_sched_reset(s.sched);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
  // Input can be written only now, since the tensor has no memory until the graph is allocated.
  ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
  EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> out(static_cast<std::size_t>(ggml_nelements(g.proj_out)));
  ggml_backend_tensor_get(g.proj_out, out.data(), 0, out.size() * sizeof(float));
  return out;
}

TEST(VoxtralGraphs, EncoderAndProjectorMatchThePlainLoopDefinitionInEveryPath) {
  struct Case {
    const char* name;
    ggml_type matrix, conv;
    bool flash;
    double abs_tol, rel_tol;
  };
  // The tolerances widen with the rounding of each path, from 1e-4 for plain F32 to 3e-2 for Q8_0
  // weights. The F32 soft-max case must stay first, because the later ones are compared with its
  // output.
  const Case cases[] = {
      {"f32 soft-max", GGML_TYPE_F32, GGML_TYPE_F32, false, 1e-4, 1e-4},
      {"f32 flash", GGML_TYPE_F32, GGML_TYPE_F32, true, 2e-3, 2e-3},
      {"f16 weights", GGML_TYPE_F16, GGML_TYPE_F16, false, 5e-3, 5e-3},
      {"q8_0 weights", GGML_TYPE_Q8_0, GGML_TYPE_F16, false, 3e-2, 3e-2},
  };
  std::vector<float> f32_out;
  for (const Case& c : cases) {
    // The rig answers the transcribe token with the end token, so decoding is over at once; this
    // test looks only at the encoder and projector.
    Geometry g = rigged({{test_voxtral::kTranscribe, test_voxtral::kEos}});
    g.d_model = 32;  // whole Q8_0 blocks
    g.ffn_dim = 64;
    g.hidden = 32;
    g.intermediate = 32;
    g.matrix_type = c.matrix;
    g.conv_type = c.conv;
    const TinyVoxtral tiny = make_tiny_voxtral(g);
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    SessionPtr session = open_session(model.get());
    auto& s = as_voxtral(session.get());
    s.enc_flash = c.flash;
    // One and a half windows: the clip crosses a window boundary.
    const std::vector<float> audio = test_audio(tiny.window_samples() * 3 / 2);
    const transcribe_run_params params = default_run_params();
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), &params),
              TRANSCRIBE_OK)
        << c.name;
    // The tiny model has 8 mel bins, so the size divided by 8 is the number of frames.
    const auto frames = static_cast<std::int32_t>(s.mel.size() / 8);
    std::vector<float> expected;
    // The reference encodes each window by itself and appends the rows in order, the same layout
    // as the session's audio.
    for (std::int32_t k = 0; k < 2; ++k) {
      const std::vector<float> window = reference_window(tiny, s.mel, frames, k);
      expected.insert(expected.end(), window.begin(), window.end());
    }
    ASSERT_EQ(s.audio.size(), expected.size()) << c.name;
    EXPECT_LE(worst_error(s.audio, expected, c.abs_tol, c.rel_tol), 1.0) << c.name;
    // Both windows at once through the batched graph give the same rows.
    const std::vector<float> batched = batched_encoder(s, 2);
    EXPECT_LE(worst_error(batched, expected, std::max(c.abs_tol, 2e-3), std::max(c.rel_tol, 2e-3)), 1.0) << c.name;
    // Every stored type stays near the F32 model's encoding of the same audio.
    if (f32_out.empty()) f32_out = s.audio;
    EXPECT_LE(worst_error(s.audio, f32_out, 0.1, 0.1), 1.0) << c.name;
  }
}

// One prefill and greedy steps built on the session's scheduler.
class DecoderRig {
 public:
  // No transcribe_run has prepared this session, so the scheduler must be created here before a
  // graph can be placed on it.
  DecoderRig(transcribe_model* model, bool flash) : session_(open_session(model)), s_(as_voxtral(session_.get())) {
    s_.dec_flash = flash;
    EXPECT_TRUE(ensure_sched(s_));
  }

  // Logits after the prompt; the cache holds its keys and values afterwards.
  std::vector<float> prefill(const transcribe::causal_lm::AudioPrompt& prompt, const std::vector<float>& audio) {
    const VoxtralModel& m = s_.voxtral();
    EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(&s_, 64), TRANSCRIBE_OK);
    const auto t = static_cast<std::int32_t>(prompt.tokens.size());
    const VoxtralDecoderGraph g = decoder(s_.graph_ctx, m.weights, m.hparams, s_.kv, t, prompt.n_audio,
                                          prompt.prefix_len, prompt.suffix_len, s_.dec_flash, true);
    EXPECT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(s_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s_.sched, g.graph));
    // The tokens and audio rows go in after allocation, when the input tensors have memory.
    set_prefill_inputs(g, prompt.tokens, audio);
    EXPECT_EQ(ggml_backend_sched_graph_compute(s_.sched, g.graph), GGML_STATUS_SUCCESS);
    // Room for one row of vocab_size values: the prediction that follows the whole prompt.
    std::vector<float> logits(static_cast<std::size_t>(m.hparams.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return logits;
  }

  // The tokens after feeding `token` at `position` and then each prediction, `count` in all.
  std::vector<std::int32_t> steps(std::int32_t token, std::int32_t position, std::int32_t count) {
    // Relies on an earlier prefill of the same rig, because the step graph reads the keys and
    // values which that left in the session's cache.
    const VoxtralModel& m = s_.voxtral();
    EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(&s_, 16), TRANSCRIBE_OK);
    // The 1024 positions here must agree with config.n_kv, since the graph's mask is built for
    // that length.
    const VoxtralStepGraph g = step(s_.graph_ctx, m.weights, m.hparams, s_.kv, 1024, s_.dec_flash);
    EXPECT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(s_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s_.sched, g.graph));
    transcribe::causal_lm::StepGraphIO io{g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
    transcribe::causal_lm::GreedyConfig config;
    config.start_position = position;
    config.n_kv = 1024;
    // No token has the id -1, so the loop cannot end early and always delivers the requested
    // count.
    config.eos_id = -1;
    // The token list already holds the token fed in, which counts against the budget: two
    // predictions need a budget of 3.
    config.budget = count + 1;
    std::vector<std::int32_t> tokens{token};
    EXPECT_EQ(transcribe::causal_lm::greedy_decode(s_, s_.sched, io, config, s_.kv, tokens, nullptr), TRANSCRIBE_OK);
    // Removes the token fed in, so that only predictions are returned.
    tokens.erase(tokens.begin());
    return tokens;
  }

 private:
  // Must be declared before s_, which refers into this session and is initialized from it.
  SessionPtr session_;
  VoxtralSession& s_;
};

TEST(VoxtralGraphs, PrefillAndStepsMatchTheReferenceDecoderForEveryWeightType) {
  struct Case {
    const char* name;
    ggml_type matrix;
    double tolerance;
  };
  // The reference reads the values the file really holds, so only the rounding of the
  // activations (to Q8_0 blocks against Q8_0 weights, to F16 keys and values on the flash path)
  // separates it from the stored types.
  const Case cases[] = {{"f32", GGML_TYPE_F32, 5e-3}, {"f16", GGML_TYPE_F16, 2e-2}, {"q8_0", GGML_TYPE_Q8_0, 1e-1}};
  for (const Case& c : cases) {
    Geometry g;
    g.hidden = 32;  // whole Q8_0 blocks
    g.intermediate = 32;
    g.head_dim = 8;
    g.matrix_type = c.matrix;
    g.embedding_type = c.matrix;
    const TinyVoxtral tiny = make_tiny_voxtral(g);
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    const VoxtralModel& m = as_voxtral(model.get());
    // Four audio rows of dec_hidden_size values are made up directly, so the decoder is tested
    // without the encoder.
    const std::int32_t n_audio = 4;
    const std::vector<float> audio = test_audio(n_audio * m.hparams.dec_hidden_size, 11);
    transcribe::causal_lm::AudioPrompt prompt;
    ASSERT_EQ(build_transcribe_prompt(m, "de", n_audio, prompt), TRANSCRIBE_OK);
    const std::vector<float> expected = reference_logits(tiny, prompt.tokens, audio, kPromptPrefix);
    // The reference's own greedy continuation.
    std::vector<std::int32_t> sequence = prompt.tokens;
    std::vector<std::int32_t> continuation;
    std::vector<float> logits = expected;
    // The reference has no cache: it recomputes the whole sequence for each token it adds. The
    // first token comes from the prompt's logits, the next two from sequences one and two tokens
    // longer.
    for (int i = 0; i < 3; ++i) {
      sequence.push_back(transcribe::causal_lm::host_argmax(logits.data(), static_cast<std::int64_t>(logits.size())));
      continuation.push_back(sequence.back());
      logits = reference_logits(tiny, sequence, audio, kPromptPrefix);
    }
    for (const bool flash : {false, true}) {
      // A new rig for each attention path, so neither sees the other's cache.
      DecoderRig rig(model.get(), flash);
      EXPECT_LE(worst_error(rig.prefill(prompt, audio), expected, c.tolerance, c.tolerance), 1.0)
          << c.name << " " << flash;
      // Exact tokens are compared for F32 alone; the rounding allowed for the other types could
      // tip a close greedy choice.
      if (c.matrix != GGML_TYPE_F32) continue;
      // A prefill and steps give what the longer prefills give.
      const std::vector<std::int32_t> after =
          rig.steps(continuation[0], static_cast<std::int32_t>(prompt.tokens.size()), 2);
      // Feeding continuation[0] right behind the prompt must predict continuation[1] and
      // continuation[2].
      EXPECT_EQ(after, std::vector<std::int32_t>(continuation.begin() + 1, continuation.end())) << flash;
    }
  }
}

TEST(VoxtralGraphs, BuildersRefuseInconsistentArguments) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral(Geometry{}));
  SessionPtr session = open_session(model.get());
  auto& s = as_voxtral(session.get());
  const VoxtralModel& m = s.voxtral();
  const auto& w = m.weights;
  const auto& h = m.hparams;
  ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(&s, 64), TRANSCRIBE_OK);
  // Left without any setup, for the cases that expect a refusal because the cache is not
  // initialized.
  transcribe::causal_lm::KvCache empty;
  struct Case {
    const char* name;
    // Wrapped in a function so that the builder runs inside the loop, under that case's own log
    // capture, and not while the table is made.
    std::function<ggml_cgraph*()> build;
    const char* message;
  };
  ggml_context* ctx = s.graph_ctx;
  // Many rows break one rule and keep the others, so that the intended check answers. 18 frames
  // give 9 positions instead of 8. 3 + 375 + 2 is 380, not 379. With no audio, 3 + 0 + 17 still
  // makes 20, and 3 + 4092 + 2 makes 4097, one more than the cache holds.
  const Case cases[] = {
      {"window two frames long", [&] { return encoder(ctx, w, h, 18, false).graph; },
       "voxtral encoder: T_enc=9 != max_source_positions=8 (mel must be padded to 16 frames)"},
      {"odd frame count", [&] { return encoder(ctx, w, h, 15, true).graph; },
       "voxtral encoder: invalid n_mel_frames=15 (must be positive even)"},
      {"batched encoder without flash", [&] { return encoder_batched(ctx, w, h, 16, 2, false).graph; },
       "voxtral encoder(batched): invalid arg (n_mel_frames=16, n_chunks=2, use_flash=0)"},
      {"batched windows of another length", [&] { return encoder_batched(ctx, w, h, 20, 2, true).graph; },
       "voxtral encoder(batched): T_enc=10 != max_source_positions=8"},
      {"prompt parts", [&] { return decoder(ctx, w, h, s.kv, 379, 375, 3, 2, true, true).graph; },
       "voxtral decoder: prefix(3)+T_enc(375)+suffix(2) != T_prompt(379)"},
      {"no audio", [&] { return decoder(ctx, w, h, s.kv, 20, 0, 3, 17, true, true).graph; },
       "voxtral decoder: invalid arg (T_prompt=20, T_enc=0)"},
      {"no cache", [&] { return decoder(ctx, w, h, empty, 10, 5, 3, 2, true, true).graph; },
       "voxtral decoder: kv_cache not initialized"},
      {"prompt past the cache", [&] { return decoder(ctx, w, h, s.kv, 4097, 4092, 3, 2, true, true).graph; },
       "voxtral decoder: T_prompt=4097 exceeds kv_cache.n_ctx=4096"},
      {"step without positions", [&] { return step(ctx, w, h, s.kv, 0, true).graph; },
       "voxtral step: invalid arg (max_n_kv=0)"},
      {"step without cache", [&] { return step(ctx, w, h, empty, 16, true).graph; },
       "voxtral step: kv_cache not initialized"},
      {"step past the cache", [&] { return step(ctx, w, h, s.kv, 8192, true).graph; },
       "voxtral step: max_n_kv=8192 exceeds kv_cache.n_ctx=4096"},
      {"batched step without flash", [&] { return step_batched(ctx, w, h, s.kv, 1024, 1, false).graph; },
       "voxtral step(batched): invalid arg"},
      {"batched prefill of another count", [&] { return prefill_batched(ctx, w, h, s.kv, 20, 5, 2, true).graph; },
       "voxtral prefill(batched): invalid arg"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a message from an earlier refusal cannot satisfy this one.
    LogCapture log;
    EXPECT_EQ(c.build(), nullptr) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
  // No suffix: the prefix rows and the audio rows alone.
  const VoxtralDecoderGraph g = decoder(ctx, w, h, s.kv, 8, 5, 3, 0, true, true);
  // The parts still add up, 3 + 5 + 0 = 8, so an empty suffix is accepted.
  EXPECT_NE(g.graph, nullptr);
}

TEST(VoxtralGraphs, DecoderTapsNameTheFirstMiddleAndLastLayers) {
  struct Case {
    std::int32_t layers;
    std::vector<std::string> names;  // first, middle, last; empty where there is none
  };
  // A layer is reported once. With four layers the middle tap is layer 2; with two it is layer 1,
  // which is also the last, so the last tap stays empty; with one layer only the first tap exists.
  const Case cases[] = {{1, {"dec.block.0.out", "", ""}},
                        {2, {"dec.block.0.out", "dec.block.1.out", ""}},
                        {4, {"dec.block.0.out", "dec.block.2.out", "dec.block.3.out"}}};
  for (const Case& c : cases) {
    Geometry g;
    g.dec_layers = c.layers;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_voxtral(g));
    SessionPtr session = open_session(model.get());
    auto& s = as_voxtral(session.get());
    ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(&s, 64), TRANSCRIBE_OK);
    const VoxtralModel& m = s.voxtral();
    // The graph is built but neither allocated nor computed, as the names are set while building.
    const VoxtralDecoderGraph d = decoder(s.graph_ctx, m.weights, m.hparams, s.kv, 10, 5, 3, 2, false, false);
    ASSERT_NE(d.graph, nullptr) << c.layers;
    // A tap that does not exist is a null tensor, which ggml_get_name must not be given, so it
    // becomes an empty string.
    const auto name = [](ggml_tensor* t) { return t == nullptr ? std::string() : std::string(ggml_get_name(t)); };
    EXPECT_EQ((std::vector<std::string>{name(d.block0), name(d.block_mid), name(d.block_last)}), c.names) << c.layers;
    EXPECT_STREQ(ggml_get_name(d.logits), "dec.logits_raw");
    EXPECT_STREQ(ggml_get_name(d.audio_injected), "dec.audio_injected");
  }
}

}  // namespace
}  // namespace voxtral_test
