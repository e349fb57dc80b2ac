// The encoder against a plain-loop forward pass of the tiny model (its own subsampling, positional
// table, the raw batch norm and the unfused query bias), the equivalences of the graph's
// alternative paths and stored types, and the graph's taps and refusals.
#include "speech-engine/families/cohere/cohere_encoder.h"
#include "speech-engine/blocks/conformer/tests/encoder_reference.h"
#include "speech-engine/families/cohere/tests/cohere_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

namespace cohere_test {
namespace {

namespace ref = transcribe::conformer_test;
using ref::Host;
using test_cohere::Geometry;
using test_cohere::make_tiny_cohere;
using test_cohere::TinyCohere;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Feeds the features through the reference conformer built from the model's raw tensors, then
// applies the weight and bias of enc_dec_proj. That projection is the last step, so the flat
// result can be compared value by value with the session's enc_host. `n_frames` counts mel frames,
// not encoder frames.
std::vector<float> reference_encoder(const TinyCohere& m, const std::vector<float>& mel, std::int64_t n_frames) {
  const Geometry& g = m.geometry;
  const ref::EncoderRefShape shape{g.n_mels, g.d_model, g.enc_heads, g.conv_kernel, g.enc_layers};
  const Host x = ref::reference_conformer(m, shape, mel, n_frames);
  return ref::linear(ref::host_tensor(m, "enc_dec_proj.weight"), m.at("enc_dec_proj.bias").values, x).v;
}

TEST(CohereEncoder, MatchesThePlainLoopForwardPass) {
  struct Case {
    const char* name;
    std::int32_t layers;
    std::int32_t samples;
  };
  for (const Case c : {Case{"two blocks, 1 s", 2, 16000}, Case{"three blocks, odd length", 3, 13333}}) {
    // The script holds only the end token, so the decoder has no text to produce and the run
    // serves to fill the session's mel and enc_host.
    Geometry g = rigged({test_cohere::Vocab::eos});
    g.enc_layers = c.layers;
    g.seed = 21;
    const TinyCohere model = make_tiny_cohere(g);
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded) << c.name;
    SessionPtr session = open_session(loaded.get(), 2);
    const std::vector<float> audio = test_audio(c.samples);
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), c.samples, nullptr), TRANSCRIBE_OK) << c.name;
    auto& s = as_cohere(session.get());
    // mel is a flat array of n_mels values per frame, so the division gives the frame count. The
    // reference gets the features the session itself computed, which keeps front-end differences
    // out of the comparison.
    const std::int64_t n_frames = static_cast<std::int64_t>(s.mel.size()) / g.n_mels;
    EXPECT_LE(worst_error(s.enc_host, reference_encoder(model, s.mel, n_frames), 2e-3, 2e-3), 1.0) << c.name;
  }
}

// Loads the model, transcribes one second of test audio under the given environment and returns a
// copy of the encoder output, since the session is gone on return. A failed load gives an empty
// vector, which is why the callers check their baseline for emptiness before comparing with it.
std::vector<float> encode_with(const TinyCohere& model, std::map<std::string, std::string> env,
                               std::int32_t precision = 0) {
  // Declared first and so destroyed last: the variables hold during the load, the opening of the
  // session and the run, whichever of them reads a switch.
  ScopedEnv scoped(std::move(env));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  if (!loaded) return {};
  SessionPtr session = open_session(loaded.get(), 2, precision);
  const std::vector<float> audio = test_audio(16000);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 16000, nullptr), TRANSCRIBE_OK);
  return as_cohere(session.get()).enc_host;
}

TEST(CohereEncoder, AlternativePathsAgree) {
  Geometry g = rigged({test_cohere::Vocab::eos});
  g.seed = 31;
  g.conv_type = GGML_TYPE_F16;
  // One model serves the baseline and all the cases, so a difference can only come from the switch
  // or the precision.
  const TinyCohere model = make_tiny_cohere(g);
  const std::vector<float> base = encode_with(model, {});
  ASSERT_FALSE(base.empty());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::int32_t precision;
    // Ten times looser for the F16 operands than for the other cases: a half float keeps 11
    // significant bits, so each operand may already be off by about 5e-4 of its value.
    double tolerance;
  };
  const Case cases[] = {
      {"soft-max attention", {{"TRANSCRIBE_NO_FLASH", "1"}}, 0, 2e-3},
      {"direct depthwise", {{"TRANSCRIBE_CONV_DIRECT_DW", "1"}}, 0, 2e-3},
      {"im2col pointwise", {{"TRANSCRIBE_CONV_NO_DIRECT_PW", "1"}}, 0, 2e-3},
      {"F32 attention operands", {}, 1, 2e-3},
      {"F16 attention operands", {}, 2, 2e-2},
  };
  for (const Case& c : cases) {
    EXPECT_LE(worst_error(encode_with(model, c.env, c.precision), base, c.tolerance, c.tolerance), 1.0) << c.name;
  }
}

TEST(CohereEncoder, StoredTypesStayCloseToF32) {
  Geometry g = rigged({test_cohere::Vocab::eos});
  // Q8_0 packs 32 values to a block and a row must be a whole number of blocks, so the widths are
  // raised to 32 and 64.
  g.d_model = 32;
  g.d_ff = 64;
  g.hidden = 32;
  g.inner = 64;
  g.seed = 41;
  const std::vector<float> f32 = encode_with(make_tiny_cohere(g), {});
  ASSERT_FALSE(f32.empty());
  struct Case {
    ggml_type type;
    double tolerance;
  };
  for (const Case c : {Case{GGML_TYPE_F16, 2e-2}, Case{GGML_TYPE_Q8_0, 8e-2}}) {
    Geometry typed = g;
    typed.matrix_type = c.type;
    // The convolutions are F16 in both cases; what varies between them is the type of the
    // matrices.
    typed.conv_type = GGML_TYPE_F16;
    EXPECT_LE(worst_error(encode_with(make_tiny_cohere(typed), {}), f32, c.tolerance, c.tolerance), 1.0)
        << ggml_type_name(c.type);
  }
}

TEST(CohereEncoder, EncoderFramesAndThePositionalTable) {
  struct Case {
    std::int32_t mel_frames;
    std::int32_t factor;
    std::int32_t expected;
  };
  // Factor 8 agrees with three halvings that round up: 101 -> 51 -> 26 -> 13. Factor 6 gives the
  // plain quotient, 100 / 6 = 16. No frames, a negative count or a zero factor gives 0 and must
  // not divide.
  const Case cases[] = {{101, 8, 13}, {100, 8, 13}, {100, 6, 16}, {1, 8, 1}, {0, 8, 0}, {50, 0, 0}, {-3, 8, 0}};
  for (const Case c : cases) {
    EXPECT_EQ(transcribe::cohere::encoder_frames(c.mel_frames, c.factor), c.expected)
        << c.mel_frames << " / " << c.factor;
  }
  std::vector<float> inv_freq, table;
  transcribe::cohere::encoder_positions(4, 25, inv_freq, table);
  // 25 rows of width 4 make 100 values. Row r starts at 4 * r and stands for offset 12 - r, with a
  // sine first and its cosine next.
  ASSERT_EQ(table.size(), 100u);
  EXPECT_FLOAT_EQ(table[0], std::sin(12.0f));  // row 0 at +12
  EXPECT_FLOAT_EQ(table[1], std::cos(12.0f));
  EXPECT_FLOAT_EQ(table[96], std::sin(-12.0f));  // row 24 at -12
  EXPECT_FLOAT_EQ(table[12 * 4 + 1], 1.0f);      // row 12 at 0
}

// Builds the graph alone, for the tap names of a depth.
TEST(CohereEncoder, TapsFollowTheDepth) {
  struct Case {
    std::int32_t layers;
    bool mid;
    bool last;
  };
  // With one block the first output is also the final one and carries the final name. The
  // last-block tap appears from two blocks on, the middle one only at four, where it is block 1.
  for (const Case c : {Case{1, false, false}, Case{2, false, true}, Case{3, false, true}, Case{4, true, true}}) {
    Geometry g = rigged({test_cohere::Vocab::eos});
    g.enc_layers = c.layers;
    TempDir dir;
    ModelPtr loaded = load_ok(dir, make_tiny_cohere(g));
    ASSERT_TRUE(loaded);
    const auto& m = as_cohere(loaded.get());
    // The last field is no_alloc: the 8 MiB hold tensor and graph records but no tensor data, so
    // shapes and names can be read but nothing can be computed.
    ggml_context* ctx = ggml_init(ggml_init_params{8u << 20, nullptr, true});
    const auto graph = transcribe::cohere::build_encoder_graph(ctx, m.tensors, m.hparams, 100, 42, true, "CPU");
    ASSERT_NE(graph.graph, nullptr) << c.layers;
    // 100 mel frames become 13 encoder frames, and relative offsets from +12 to -12 need 2 * 13 -
    // 1 = 25 positions.
    EXPECT_EQ(graph.out->ne[0], 16) << c.layers;
    EXPECT_EQ(graph.out->ne[1], 13) << c.layers;
    EXPECT_EQ(graph.pos_in->ne[1], 25) << c.layers;
    EXPECT_EQ(graph.block_mid_out != nullptr, c.mid) << c.layers;
    EXPECT_EQ(graph.block_last_out != nullptr, c.last) << c.layers;
    if (c.layers == 1) {
      EXPECT_EQ(graph.block0_out, graph.final);
      EXPECT_STREQ(ggml_get_name(graph.final), "enc.final");
    }
    if (c.mid) {
      EXPECT_STREQ(ggml_get_name(graph.block_mid_out), "enc.block.1.out");
    }
    // The graph's tensors live in this context, so it is freed only after the last look at them.
    ggml_free(ctx);
  }
}

TEST(CohereEncoder, UnsupportedGeometryLoadsButEveryRunFails) {
  struct Case {
    const char* name;
    std::uint32_t factor;
    std::int32_t mels;
    std::int64_t flat;  // input width of enc.pre_encode.out
    const char* message;
  };
  // `flat` is 4 times the mel bins left after subsampling: 128 / 4 = 32 gives 128, and 80 / 8 = 10
  // gives 40. The weight is resized to that width to go with the changed keys.
  const Case cases[] = {
      {"factor 4", 4, 128, 4 * 32,
       "cohere encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
      {"80 bins", 8, 80, 4 * 10,
       "cohere encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"},
  };
  for (const Case& c : cases) {
    Geometry g = rigged({test_cohere::Vocab::eos});
    TinyCohere model = make_tiny_cohere(g);
    test_whisper::set_tensor(*model.find("enc.pre_encode.out.weight"), GGML_TYPE_F32, {c.flat, 16},
                             std::vector<float>(static_cast<std::size_t>(c.flat * 16), 0.01f));
    test_cohere::GgufKeys keys = test_cohere::cohere_gguf_keys(model);
    keys.set("stt.cohere.encoder.subsampling_factor", c.factor)
        .set("stt.frontend.num_mels", static_cast<std::uint32_t>(c.mels));
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    SessionPtr session = open_session(loaded.get());
    const std::vector<float> audio = test_audio(8000);
    // Capturing starts after the load, so the message found below must come from opening the input
    // of the run, not from the loader.
    LogCapture log;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_TRUE(log.has(kError, c.message)) << c.name << "\n" << log.joined();
  }
}

}  // namespace
}  // namespace cohere_test
