// The encoder graph against a plain-loop forward pass of the tiny model (query rows in front of the
// features, the scaled input plus positions, the SAN-M stacks from their definitions, the norms and
// the CTC head's log-softmax), the equivalences of its other roads, and what the builder puts into
// the graph.
#include "speech-engine/families/sensevoice/sanm/sinusoid_positions.h"
#include "speech-engine/families/sensevoice/sanm/tests/sanm_reference.h"
#include "speech-engine/families/sensevoice/sensevoice_encoder_graph.h"
#include "speech-engine/families/sensevoice/tests/sensevoice_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sensevoice_test {
namespace {

namespace ref = transcribe::sensevoice::sanm_test;
using ref::Host;
using test_sensevoice::Geometry;
using test_sensevoice::make_tiny_sensevoice;
using test_sensevoice::TinySenseVoice;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

const std::vector<float>& values(const TinySenseVoice& m, const std::string& name) { return m.at(name).values; }

ref::LayerValues layer(const TinySenseVoice& m, const std::string& p) {
  // LayerValues is filled by position, so the suffixes must stay in the order of its fields; two
  // swapped names would still compile and give a wrong reference.
  auto v = [&](const char* suffix) { return values(m, p + suffix); };
  return ref::LayerValues{v(".norm_attn.weight"), v(".norm_attn.bias"), v(".attn.qkv.weight"),  v(".attn.qkv.bias"),
                          v(".attn.out.weight"),  v(".attn.out.bias"),  v(".attn.fsmn.weight"), v(".norm_ffn.weight"),
                          v(".norm_ffn.bias"),    v(".ffn.fc1.weight"), v(".ffn.fc1.bias"),     v(".ffn.fc2.weight"),
                          v(".ffn.fc2.bias")};
}

// Log-probabilities [vocab, T + 4] of the features (T rows of d_input).
std::vector<float> reference_encoder(const TinySenseVoice& m, const std::vector<float>& features, std::int32_t lid,
                                     std::int32_t textnorm) {
  const Geometry& g = m.geometry;
  // The feature count follows from the vector's size, and four query rows go in front: t feature
  // rows make tq = t + 4 rows in x and in the output.
  const std::int64_t d_in = g.d_input(), t = static_cast<std::int64_t>(features.size()) / d_in, tq = t + 4;
  const std::vector<float>& table = values(m, "enc.embed.weight");
  std::vector<float> positions;
  // Positions cover all tq rows, so the queries take the first four and the first feature row gets
  // the fifth.
  transcribe::sensevoice::sinusoid_pos_enc(positions, static_cast<std::int32_t>(d_in), static_cast<std::int32_t>(tq));
  Host x = Host::zeros({d_in, tq, 1, 1});
  // The order is part of the model's input: language first, then the fixed table rows 1 and 2,
  // then text normalisation. Feature row f - 4 lands in row f.
  const std::int32_t query_rows[4] = {lid, 1, 2, textnorm};
  for (std::int64_t f = 0; f < tq; ++f) {
    for (std::int64_t i = 0; i < d_in; ++i) {
      const double v = f < 4 ? table[static_cast<std::size_t>(query_rows[f] * d_in + i)]
                             : features[static_cast<std::size_t>((f - 4) * d_in + i)];
      // Only the content is scaled, by the square root of d_model and not of the input width d_in;
      // the positions are added unscaled.
      x.at(i, f) = static_cast<float>(v * std::sqrt(static_cast<double>(g.d_model)) +
                                      positions[static_cast<std::size_t>(f * d_in + i)]);
    }
  }
  // The first layer takes rows of d_in and returns rows of d_model, so it needs its own shape; the
  // layers after it keep d_model throughout.
  const ref::Shape first{d_in, g.d_model, g.n_heads, g.d_ff, g.kernel_size};
  const ref::Shape rest{g.d_model, g.d_model, g.n_heads, g.d_ff, g.kernel_size};
  x = ref::reference_layer(first, layer(m, "enc.encoders0.0"), x, true);
  // The numbering restarts after encoders0, so n_blocks = 3 runs enc.encoders.0 and enc.encoders.1
  // here.
  for (int i = 0; i + 1 < g.n_blocks; ++i) {
    x = ref::reference_layer(rest, layer(m, "enc.encoders." + std::to_string(i)), x, false);
  }
  x = ref::norm(x, values(m, "enc.after_norm.weight"), values(m, "enc.after_norm.bias"));
  for (int i = 0; i < g.tp_blocks; ++i) {
    x = ref::reference_layer(rest, layer(m, "enc.tp_encoders." + std::to_string(i)), x, false);
  }
  // This norm is applied even when tp_blocks is 0 and the loop above did nothing, so its tensors
  // have to exist in every model.
  x = ref::norm(x, values(m, "enc.tp_norm.weight"), values(m, "enc.tp_norm.bias"));
  const std::int64_t vocab = m.at("ctc.head.bias").ne[0];
  const Host logits = transcribe::conformer_test::linear(Host({g.d_model, vocab, 1, 1}, values(m, "ctc.head.weight")),
                                                         values(m, "ctc.head.bias"), x);
  std::vector<float> out(logits.v.size());
  for (std::int64_t f = 0; f < tq; ++f) {
    // Log-softmax with the row's largest logit taken off first, so the largest exponent is 0 and
    // exp cannot overflow. Two equal logits of 1000 give sum = 2 and log-probabilities of -log(2),
    // about -0.693, where exp(1000) would be infinite.
    double top = -1e300, sum = 0.0;
    for (std::int64_t k = 0; k < vocab; ++k) top = std::max(top, static_cast<double>(logits.at(k, f)));
    for (std::int64_t k = 0; k < vocab; ++k) sum += std::exp(logits.at(k, f) - top);
    for (std::int64_t k = 0; k < vocab; ++k) {
      out[static_cast<std::size_t>(f * vocab + k)] = static_cast<float>(logits.at(k, f) - top - std::log(sum));
    }
  }
  return out;
}

// The status starts as an error, so a model that fails to load cannot pass for a successful run
// with empty output.
struct Encoded {
  std::vector<float> log_probs, features;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
};

// Writes the model to a temporary directory, loads it and runs the audio through the public entry
// point. The session, the model and the directory are gone on return, so log_probs and features
// are copied out of the session first.
Encoded encode(const TinySenseVoice& model, const std::vector<float>& audio, std::int32_t n_threads = 1,
               const transcribe_run_params* params = nullptr, const transcribe_model_params* model_params = nullptr) {
  Encoded e;
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, nullptr, model_params);
  if (!loaded) return e;
  SessionPtr session = open_session(loaded.get(), n_threads);
  e.status = transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), params);
  e.log_probs = as_sensevoice(session.get()).log_probs;
  e.features = as_sensevoice(session.get()).features;
  return e;
}

TEST(SenseVoiceEncoder, MatchesThePlainLoopForwardPass) {
  struct Case {
    const char* name;
    Geometry geometry;
    std::int32_t samples;
    double tolerance;
  };
  Geometry two_blocks;
  two_blocks.n_blocks = 2;
  two_blocks.tp_blocks = 0;
  Geometry wide;
  wide.n_heads = 4;
  wide.kernel_size = 5;
  wide.n_blocks = 4;
  wide.tp_blocks = 3;
  wide.lfr_m = 5;
  wide.lfr_n = 3;
  Geometry half;
  half.matrix_type = GGML_TYPE_F16;
  half.fsmn_type = GGML_TYPE_F16;
  Geometry q8;
  // Q8_0 stores values in blocks of 32 and a tensor row must be made of whole blocks, so these
  // widths are multiples of 32.
  q8.d_model = 32;
  q8.d_ff = 64;
  q8.matrix_type = GGML_TYPE_Q8_0;
  // The cases vary layer counts, head count, kernel size, frame stacking and weight type.
  // Full-precision weights are held to 1e-3; f16 and q8_0 lose precision in storage and get 3e-2
  // and 5e-2. The 400-sample case is the shortest audio that still fills one window.
  const Case cases[] = {
      {"three main, two tp layers", Geometry{}, kOneSecond, 1e-3},
      {"two main layers, no tp stack", two_blocks, 8000, 1e-3},
      {"four heads, five taps, stacking 5 at 3", wide, 9000, 1e-3},
      {"one window of audio", Geometry{}, 400, 1e-3},
      {"f16 projections and memory kernels", half, 8000, 3e-2},
      {"q8_0 projections and head", q8, 8000, 5e-2},
  };
  for (const Case& c : cases) {
    const TinySenseVoice model = make_tiny_sensevoice(c.geometry);
    const Encoded e = encode(model, test_audio(c.samples, 8));
    ASSERT_EQ(e.status, TRANSCRIBE_OK) << c.name;
    const auto& rows = c.geometry.rows;
    // The reference starts from the features the session itself computed, so a mismatch points to
    // the encoder and not to the front end. The run had no parameters, which stands for automatic
    // language and no text normalisation, hence these two rows.
    const std::vector<float> expected = reference_encoder(model, e.features, rows.lang_auto, rows.woitn);
    ASSERT_EQ(e.log_probs.size(), expected.size()) << c.name;
    // worst_error is given the tolerances and measures against them, so 1.0 is the limit whatever
    // tolerance a case uses.
    EXPECT_LE(worst_error(e.log_probs, expected, c.tolerance, c.tolerance), 1.0) << c.name;
  }
}

TEST(SenseVoiceEncoder, QueryRowsFollowTheLanguageAndNormalisation) {
  const TinySenseVoice model = make_tiny_sensevoice(Geometry{});
  const std::vector<float> audio = test_audio(6000, 3);
  transcribe_run_params params = default_run_params();
  params.language = "ko";
  // This value selects the withitn row, as the comparison below expects.
  params.itn = 2;
  const Encoded e = encode(model, audio, 1, &params);
  ASSERT_EQ(e.status, TRANSCRIBE_OK);
  const auto& rows = model.geometry.rows;
  EXPECT_LE(worst_error(e.log_probs, reference_encoder(model, e.features, rows.lang_ko, rows.withitn), 1e-3, 1e-3),
            1.0);
  // The first check proves something only if the choice of rows changes the result by more than
  // the tolerance, and this one shows that it does.
  EXPECT_GT(worst_error(e.log_probs, reference_encoder(model, e.features, rows.lang_auto, rows.woitn), 1e-3, 1e-3), 1.0)
      << "other rows give other log-probabilities";
}

TEST(SenseVoiceEncoder, ThreadCountsAndDevicesAgree) {
  Geometry g;
  g.seed = 6;
  const TinySenseVoice model = make_tiny_sensevoice(g);
  const std::vector<float> audio = test_audio(12000, 2);
  const Encoded one = encode(model, audio, 1);
  const Encoded four = encode(model, audio, 4);
  ASSERT_EQ(one.status, TRANSCRIBE_OK);
  ASSERT_EQ(four.status, TRANSCRIBE_OK);
  // Vector equality is meant here: the thread count may change how the work is split, but not a
  // single value.
  EXPECT_EQ(one.log_probs, four.log_probs) << "1 and 4 threads must give the same bits";

  // A fake device is registered so that the automatic backend choice has a GPU to find. Its result
  // is compared within 2e-3 and not bit for bit, since another backend may round differently.
  ggml_fake_devices::DeviceConfig config;
  config.name = "SenseVoiceGpu0";
  config.registry_name = "SenseVoiceGpu";
  ggml_fake_devices::register_device(config);
  transcribe_model_params params;
  transcribe_model_params_init(&params);
  params.backend = TRANSCRIBE_BACKEND_AUTO;
  const Encoded gpu = encode(model, audio, 1, nullptr, &params);
  // The reset comes before the assertion because a failed ASSERT leaves the test at once, and the
  // fake device would stay registered for later tests. By now encode has already released the
  // model and session that used it.
  ggml_fake_devices::reset();
  ASSERT_EQ(gpu.status, TRANSCRIBE_OK);
  EXPECT_LE(worst_error(gpu.log_probs, one.log_probs, 2e-3, 2e-3), 1.0);
}

TEST(SenseVoiceEncoder, BuilderNamesMasksAndRefusals) {
  struct Case {
    const char* name;
    std::int32_t n_blocks, tp_blocks, batch;
    bool padding;
    const char *first, *mid, *last, *tp_mid, *tp_last;
    bool masks;
  };
  // Null means that the graph offers no such tensor. The expected middle is half the stack's
  // length: 50 main layers leave 49 in the stack, so the middle is 24 and the last is 48, and 20
  // tp layers give 10 and 19. Where two roles meet on one layer, the earlier one keeps it: a stack
  // of two has its index 1 as the middle and no last. Masks are expected only when padding is
  // asked for and the batch holds more than one utterance.
  const Case cases[] = {
      {"two main layers", 2, 0, 1, false, "enc.encoders.0.out", nullptr, nullptr, nullptr, nullptr, false},
      {"three main layers: a middle, no last", 3, 2, 1, false, "enc.encoders.0.out", "enc.encoders.1.out", nullptr,
       "enc.tp_encoders.1.out", nullptr, false},
      {"fifty main, twenty tp layers", 50, 20, 1, false, "enc.encoders.0.out", "enc.encoders.24.out",
       "enc.encoders.48.out", "enc.tp_encoders.10.out", "enc.tp_encoders.19.out", false},
      {"padded batch", 3, 2, 3, true, "enc.encoders.0.out", "enc.encoders.1.out", nullptr, "enc.tp_encoders.1.out",
       nullptr, true},
      {"padding asked of one utterance", 3, 2, 1, true, "enc.encoders.0.out", "enc.encoders.1.out", nullptr,
       "enc.tp_encoders.1.out", nullptr, false},
  };
  // Both helpers turn null into "-", so a missing tensor and a missing expectation compare equal
  // and a mismatch prints readably.
  auto name_of = [](const ggml_tensor* t) { return t == nullptr ? std::string("-") : std::string(ggml_get_name(t)); };
  auto text = [](const char* s) { return s == nullptr ? std::string("-") : std::string(s); };
  for (const Case& c : cases) {
    Geometry g;
    g.n_blocks = c.n_blocks;
    g.tp_blocks = c.tp_blocks;
    // A narrow feed-forward layer keeps the fifty-layer model small.
    g.d_ff = 8;
    TempDir dir;
    ModelPtr loaded = load_ok(dir, make_tiny_sensevoice(g));
    ASSERT_TRUE(loaded) << c.name;
    const auto& m = as_sensevoice(loaded.get());
    // The last field is no_alloc: the context holds tensor descriptions without data, which is
    // enough because the graph is inspected and never computed.
    ggml_context* ctx = ggml_init(ggml_init_params{8u << 20, nullptr, true});
    const auto graph = transcribe::sensevoice::build_encoder_graph(ctx, m.weights, m.hparams, 9, c.batch, c.padding);
    ASSERT_NE(graph.graph, nullptr) << c.name;
    EXPECT_EQ(name_of(graph.encoders_first_out), text(c.first)) << c.name;
    EXPECT_EQ(name_of(graph.encoders_mid_out), text(c.mid)) << c.name;
    EXPECT_EQ(name_of(graph.encoders_last_out), text(c.last)) << c.name;
    EXPECT_EQ(name_of(graph.tp_mid_out), text(c.tp_mid)) << c.name;
    EXPECT_EQ(name_of(graph.tp_last_out), text(c.tp_last)) << c.name;
    EXPECT_EQ(name_of(graph.features), "frontend.fbank.lfr.cmvn.out") << c.name;
    EXPECT_EQ(name_of(graph.output), "ctc.log_probs") << c.name;
    // The output flag tells ggml's graph allocator not to reuse this tensor's memory, so the
    // values can still be read after the run.
    EXPECT_TRUE(graph.output->flags & GGML_TENSOR_FLAG_OUTPUT) << c.name;
    EXPECT_EQ(graph.output->ne[0], m.hparams.vocab_size) << c.name;
    EXPECT_EQ(graph.output->ne[1], 13) << c.name << ": nine rows behind four queries";
    EXPECT_EQ(graph.output->ne[2], c.batch) << c.name;
    EXPECT_EQ(graph.positions->ne[1], 13) << c.name;
    EXPECT_NE(ggml_graph_get_tensor(graph.graph, "pe.in"), nullptr) << c.name;
    EXPECT_EQ(graph.attn_pad_mask != nullptr, c.masks) << c.name;
    EXPECT_EQ(graph.conv_pad_mask != nullptr, c.masks) << c.name;
    if (c.masks) {
      // The two masks have different layouts: time is in dimension 0 and the batch in dimension 3
      // for attention, against dimensions 1 and 2 for the convolution.
      EXPECT_EQ(graph.attn_pad_mask->ne[0], 13) << c.name;
      EXPECT_EQ(graph.attn_pad_mask->ne[3], c.batch) << c.name;
      EXPECT_EQ(graph.conv_pad_mask->ne[1], 13) << c.name;
      EXPECT_EQ(graph.conv_pad_mask->ne[2], c.batch) << c.name;
    }
    ggml_free(ctx);
  }
  TempDir dir;
  ModelPtr loaded = load_ok(dir, make_tiny_sensevoice(Geometry{}));
  ASSERT_TRUE(loaded);
  const auto& m = as_sensevoice(loaded.get());
  ggml_context* ctx = ggml_init(ggml_init_params{8u << 20, nullptr, true});
  // No frames and an empty batch are both refused with a null graph and output. The log capture is
  // created anew on each pass, so exactly one message is expected per refusal.
  for (const auto& [frames, batch] : {std::pair{0, 1}, std::pair{5, 0}}) {
    LogCapture log;
    const auto refused = transcribe::sensevoice::build_encoder_graph(ctx, m.weights, m.hparams, frames, batch, false);
    EXPECT_EQ(refused.graph, nullptr);
    EXPECT_EQ(refused.output, nullptr);
    EXPECT_EQ(log.count_containing("sensevoice encoder: invalid arg (ctx="), 1) << log.joined();
  }
  ggml_free(ctx);
}

}  // namespace
}  // namespace sensevoice_test
