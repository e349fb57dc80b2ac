// The decoders: one transducer step against a plain-loop LSTM and joint, the TDT and RNN-T loops
// on rigged heads (symbol limits, duration skips, the iteration cap), the streaming chunk, and
// CTC collapsing with its confidence.
#include "speech-engine/families/parakeet/parakeet_decoder.h"
#include "speech-engine/families/parakeet/tests/parakeet_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace parakeet_test {
namespace {

using test_parakeet::Geometry;
using test_parakeet::make_tiny_parakeet;
using test_parakeet::RigStep;
using test_parakeet::TinyParakeet;
using test_parakeet::Vocab;
using transcribe::parakeet::EmittedToken;
using transcribe::parakeet::ParakeetDecoder;
using transcribe::parakeet::PredictorState;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// y[o] = sum_i w[o * in + i] x[i] + b[o]: a ggml [in, out] weight applied to a vector.
std::vector<double> affine(const std::vector<float>& w, const std::vector<double>& x, std::size_t out) {
  // Returns the product alone; callers add the bias themselves. The input width is taken from x,
  // so w must hold x.size() times out values.
  std::vector<double> y(out, 0.0);
  for (std::size_t o = 0; o < out; ++o)
    for (std::size_t i = 0; i < x.size(); ++i) y[o] += static_cast<double>(w[o * x.size() + i]) * x[i];
  return y;
}

// The outer index of h and c is the LSTM layer. The logits are raw, with no softmax applied.
struct StepReference {
  std::vector<std::vector<double>> h, c;
  std::vector<double> logits;
};

// One predictor step from zero state after `token`, then the joint on encoder frame `frame`.
StepReference reference_step(const TinyParakeet& m, std::int32_t token, const std::vector<float>& frame) {
  const Geometry& g = m.geometry;
  const std::size_t hid = static_cast<std::size_t>(g.pred_hidden);
  std::vector<double> u(hid, 0.0);
  // The embedding is stored as one run of hid values for each token, so with a hid of 32, token 3
  // would occupy values 96 to 127.
  for (std::size_t i = 0; i < hid; ++i) u[i] = m.at("pred.embed.weight").values[token * hid + i];
  StepReference r;
  for (int l = 0; l < g.pred_layers; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    // z holds four runs of hid values in the order input, forget, cell, output; with a hid of 32
    // the cell run starts at 64 and the output run at 96. The forget run is never read.
    std::vector<double> z = affine(m.at(p + "Wx").values, u, 4 * hid);  // Wh h is zero from a zero state
    const std::vector<float>& bias = m.at(p + "bias").values;
    std::vector<double> h(hid), c(hid);
    for (std::size_t i = 0; i < hid; ++i) {
      const double in = sigmoid(z[i] + bias[i]);
      const double cell = std::tanh(z[2 * hid + i] + bias[2 * hid + i]);
      const double out = sigmoid(z[3 * hid + i] + bias[3 * hid + i]);
      c[i] = in * cell;  // the forget gate multiplies a zero cell
      h[i] = out * std::tanh(c[i]);
    }
    r.h.push_back(h);
    r.c.push_back(c);
    // The hidden output feeds the next layer, and after the last layer it is what the joint
    // receives as the predictor output.
    u = h;
  }
  const std::size_t j = static_cast<std::size_t>(g.joint_hidden);
  std::vector<double> x(frame.begin(), frame.end());
  std::vector<double> e = affine(m.at("joint.enc.weight").values, x, j);
  std::vector<double> p = affine(m.at("joint.pred.weight").values, u, j);
  std::vector<double> a(j);
  for (std::size_t i = 0; i < j; ++i) {
    // The joint adds both projections and both biases before clipping negatives to zero. Clipping
    // each side on its own would give another result.
    a[i] = std::max(0.0, e[i] + m.at("joint.enc.bias").values[i] + p[i] + m.at("joint.pred.bias").values[i]);
  }
  // Taking the output count from the bias covers the duration classes that a TDT head appends to
  // the vocabulary, so the same code serves heads with and without them.
  const std::size_t n_out = m.at("joint.out.bias").values.size();
  r.logits = affine(m.at("joint.out.weight").values, a, n_out);
  for (std::size_t k = 0; k < n_out; ++k) r.logits[k] += m.at("joint.out.bias").values[k];
  return r;
}

// The reference is computed in double and narrowed only here. A result of up to 1.0 means that the
// error lies within the tolerances of 1e-4.
double worst(const std::vector<float>& actual, const std::vector<double>& expected) {
  std::vector<float> e(expected.begin(), expected.end());
  return worst_error(actual, e, 1e-4, 1e-4);
}

TEST(ParakeetDecoder, OneStepMatchesThePlainLoopNetworks) {
  // Q8_0 packs 32 values to a block and needs rows of whole blocks, which the joint width of 32
  // gives. Two LSTM layers make sure that the hand-over from one layer to the next is tested as
  // well.
  for (const ggml_type out_type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
    Geometry g;
    g.pred_layers = 2;
    g.pred_hidden = 32;
    g.joint_hidden = 32;
    g.seed = 51;
    TinyParakeet model = make_tiny_parakeet(g);
    if (out_type != GGML_TYPE_F32) {
      test_whisper::Tensor* out = model.find("joint.out.weight");
      // The values are copied first because set_tensor rewrites the tensor that owns them.
      const std::vector<float> values = out->values;
      test_whisper::set_tensor(*out, out_type, out->ne, values);
    }
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded);
    const ParakeetDecoder& decoder = as_parakeet(loaded.get()).decoder;
    transcribe::parakeet::TransducerGraphs graphs;
    ASSERT_TRUE(graphs.build(decoder.predictor, decoder.joint, 2));
    const std::vector<float> frame = test_whisper::random_values(16, 5, 1.0f);
    std::vector<float> projected;
    // The joint takes the projected frame and not the encoder's own output, so projection has to
    // come before run_joint.
    ASSERT_TRUE(graphs.project_encoder(frame.data(), 1, 16, projected));
    PredictorState zero, next;
    // The reference leaves out the recurrent and forget terms, which holds only from a zero state,
    // so the state must be shaped and zeroed for two layers of 32 before the step.
    transcribe::parakeet::reset_predictor_state(zero, 2, 32);
    ASSERT_TRUE(graphs.run_predictor(Vocab::world, zero, next));
    std::vector<float> logits;
    ASSERT_TRUE(graphs.run_joint(projected.data(), next.h.back(), logits));

    const StepReference r = reference_step(model, Vocab::world, frame);
    for (std::size_t l = 0; l < 2; ++l) {
      EXPECT_LE(worst(next.h[l], r.h[l]), 1.0) << l;
      EXPECT_LE(worst(next.c[l], r.c[l]), 1.0) << l;
    }
    EXPECT_LE(worst(logits, r.logits), 1.0) << ggml_type_name(out_type);
    // No token: the predictor input is zero.
    ASSERT_TRUE(graphs.run_predictor(-1, zero, next));
    // Id -1 stands for no token yet, the state at the start of an utterance. Reading the scratch
    // buffer shows that the embedding of the token before was cleared.
    EXPECT_EQ(graphs.embedding_scratch(), std::vector<float>(32, 0.0f));
  }
}

// The model is declared after the directory and so is destroyed first. The reference from
// decoder() points into the model and is valid only while the Rig lives.
struct Rig {
  TempDir dir;
  ModelPtr model;
  const ParakeetDecoder& decoder() const { return as_parakeet(model.get()).decoder; }
};

// Builds a model whose head plays the script and then gives blanks of blank_duration. The result
// is never null, but its model may be, so callers assert on r->model before they use decoder().
std::unique_ptr<Rig> rig(const std::string& head, std::vector<RigStep> script, std::int32_t blank_duration,
                         std::int32_t max_symbols = 10) {
  auto r = std::make_unique<Rig>();
  Geometry g = rigged(head, std::move(script), blank_duration);
  g.max_symbols = max_symbols;
  r->model = load_ok(r->dir, make_tiny_parakeet(g));
  return r;
}

// Each frame has 16 values, the encoder width these models expect. Zeros are enough because a
// rigged head takes its output from the script.
std::vector<float> zero_frames(std::int32_t n) { return std::vector<float>(static_cast<std::size_t>(n) * 16, 0.0f); }

// The iteration count of the decoder's debug line.
int logged_iterations(const LogCapture& log) {
  // The first line that matches either form wins. With no match the result is -1, which no
  // expected count equals, so a missing debug line fails the test.
  for (const auto& line : log.lines()) {
    int iterations = 0;
    if (std::sscanf(line.text.c_str(), "decoder: %d iters", &iterations) == 1 ||
        std::sscanf(line.text.c_str(), "decoder (rnnt): %d iters", &iterations) == 1) {
      return iterations;
    }
  }
  return -1;
}

TEST(ParakeetDecoder, TdtDurationsAndSymbolLimits) {
  struct Case {
    const char* name;
    std::vector<RigStep> script;
    std::int32_t blank_duration;
    std::int32_t max_symbols;
    std::int32_t frames;
    std::vector<std::pair<std::int32_t, std::int32_t>> tokens;  // frame, duration
    int iterations;
  };
  std::vector<RigStep> eleven;
  // With duration 0 none of the symbols moves the frame, so only the limit of ten can. Ten tokens
  // land on frame 0 and the eleventh on frame 1.
  for (std::int32_t id = 0; id < 11; ++id) eleven.push_back({id, 0});
  std::vector<std::pair<std::int32_t, std::int32_t>> eleven_frames(10, {0, 0});
  eleven_frames.push_back({1, 0});
  // In the first case the tokens move the frame to 2 and then 6, and four blanks cover frames 6 to
  // 9, so six iterations. In the second, five frames cost ten each. In the third, the eleventh
  // symbol leaves the decoder on frame 1, and two blanks finish frames 1 and 2. In the last, 64
  // frames of 32 make 2048, which equals the cap.
  const Case cases[] = {
      {"durations advance", {{Vocab::he, 2}, {Vocab::llo, 4}}, 1, 10, 10, {{0, 2}, {2, 4}}, 2 + 4},
      // A blank of duration 0 costs the frame's remaining symbol budget in one step.
      {"blank of duration 0 skips", {}, 0, 10, 5, {}, 50},
      {"the eleventh symbol moves on", eleven, 1, 10, 3, eleven_frames, 11 + 2},
      // Exactly the cap: 64 frames of 32 iterations end on the last allowed iteration, decoded.
      {"finishing on the cap is not a cut", {}, 0, 32, 64, {}, (64 + 64) * 16},
  };
  for (const Case& c : cases) {
    auto r = rig("tdt", c.script, c.blank_duration, c.max_symbols);
    ASSERT_TRUE(r->model) << c.name;
    const std::vector<float> frames = zero_frames(c.frames);
    std::vector<EmittedToken> out;
    LogCapture log;
    ASSERT_EQ(transcribe::parakeet::decode_tdt(r->decoder(), frames.data(), c.frames, 16, 1, out), TRANSCRIBE_OK)
        << c.name << "\n"
        << log.joined();
    ASSERT_EQ(out.size(), c.tokens.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].frame, c.tokens[i].first) << c.name << " " << i;
      EXPECT_EQ(out[i].duration, c.tokens[i].second) << c.name << " " << i;
    }
    EXPECT_EQ(logged_iterations(log), c.iterations) << c.name;
  }
}

TEST(ParakeetDecoder, IterationCapFailsOnlyWhenOutputWasCut) {
  struct Case {
    const char* name;
    std::int32_t max_symbols;
    const char* message;
  };
  // Without a limit, blanks of duration 0 hold the decoder on frame 1 until the cap. With 33, the
  // token takes frame 0 in one iteration and the other 63 frames cost 33 each: 1 + 63 * 33 = 2080,
  // over 2048. A limit of 32 would have ended at 2017.
  const Case cases[] = {
      {"no per-frame limit", 0, "parakeet decoder: hit iteration cap (2048) — pathological logits or loop bug"},
      {"one symbol over the budget", 33,
       "parakeet decoder: hit iteration cap (2048) — pathological logits or loop bug"},
  };
  for (const Case& c : cases) {
    auto r = rig("tdt", {{Vocab::he, 1}}, 0, c.max_symbols);
    ASSERT_TRUE(r->model);
    const std::vector<float> frames = zero_frames(64);
    std::vector<EmittedToken> out;
    LogCapture log;
    EXPECT_EQ(transcribe::parakeet::decode_tdt(r->decoder(), frames.data(), 64, 16, 1, out), TRANSCRIBE_ERR_BACKEND)
        << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
    // The failure comes back as a status, while the caller's vector keeps what was decoded up to
    // then.
    ASSERT_EQ(out.size(), 1u) << "tokens before the cap are kept";
    EXPECT_EQ(out[0].id, Vocab::he);
  }
}

TEST(ParakeetDecoder, RnntSymbolLimitAndBlankFrames) {
  std::vector<RigStep> eleven;
  for (std::int32_t id = 0; id < 11; ++id) eleven.push_back({id, 1});
  {
    auto r = rig("rnnt", eleven, 1);
    ASSERT_TRUE(r->model);
    const std::vector<float> frames = zero_frames(4);
    std::vector<EmittedToken> out;
    ASSERT_EQ(transcribe::parakeet::decode_rnnt(r->decoder(), frames.data(), 4, 16, 1, out), TRANSCRIBE_OK);
    ASSERT_EQ(out.size(), 11u);
    // An RNN-T symbol does not advance the frame, whatever duration the script gives it, so the
    // tenth is still on frame 0.
    EXPECT_EQ(out[9].frame, 0);
    EXPECT_EQ(out[10].frame, 1) << "after ten symbols the frame advances";
    // Moving on at the limit neither drops nor repeats a symbol: the eleventh keeps its id.
    EXPECT_EQ(out[10].id, 10);
  }
  auto blanks = rig("rnnt", {}, 1);
  ASSERT_TRUE(blanks->model);
  const std::vector<float> frames = zero_frames(7);
  std::vector<EmittedToken> out;
  LogCapture log;
  ASSERT_EQ(transcribe::parakeet::decode_rnnt(blanks->decoder(), frames.data(), 7, 16, 1, out), TRANSCRIBE_OK);
  EXPECT_TRUE(out.empty());
  // Each blank costs one iteration and moves one frame.
  EXPECT_EQ(logged_iterations(log), 7);
}

TEST(ParakeetDecoder, BadArgumentsAreRefusedBeforeAnyGraph) {
  auto r = rig("tdt", {}, 1);
  ASSERT_TRUE(r->model);
  const std::vector<float> frames = zero_frames(4);
  std::vector<EmittedToken> out;
  LogCapture log;
  using transcribe::parakeet::decode_tdt;
  EXPECT_EQ(decode_tdt(r->decoder(), frames.data(), 0, 16, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(decode_tdt(r->decoder(), nullptr, 4, 16, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(decode_tdt(r->decoder(), frames.data(), 4, 8, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(3, "parakeet decoder: enc d_model mismatch (got 8, expected 16)"));
  EXPECT_EQ(transcribe::parakeet::decode_rnnt(r->decoder(), frames.data(), 4, 8, 1, out),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(3, "parakeet decoder (rnnt): enc d_model mismatch (got 8, expected 16)"));
  PredictorState state;
  std::int32_t last = -1;
  // Streaming exists for the RNN-T head only, so a TDT head is refused with a status of its own,
  // even though the frames and their width are right.
  EXPECT_EQ(transcribe::parakeet::decode_rnnt_stream(r->decoder(), frames.data(), 4, 16, state, last, 0, 1, out),
            TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(out.empty());
}

TEST(ParakeetDecoder, StreamChunksCarryThePredictorState) {
  auto r = rig("rnnt", {{Vocab::he, 1}, {Vocab::llo, 1}, {Vocab::world, 1}}, 1);
  ASSERT_TRUE(r->model);
  const std::vector<float> frames = zero_frames(3);
  PredictorState state;  // wrong shape: starts from zeros and no token
  std::int32_t last = 7;
  std::vector<EmittedToken> out;
  using transcribe::parakeet::decode_rnnt_stream;
  ASSERT_EQ(decode_rnnt_stream(r->decoder(), frames.data(), 3, 16, state, last, 10, 1, out), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 3u);
  // Each frame number is the offset plus the position in the chunk. The caller supplies the
  // offset, which is why the three calls pass 10, 13 and 16 for chunks of three frames.
  EXPECT_EQ(out[0].frame, 10) << "frames are offset into the stream";
  EXPECT_EQ(last, Vocab::world);
  ASSERT_EQ(state.h.size(), 1u);
  // The state was shaped to one layer of 16 and written back, which lets the next call go on from
  // it.
  EXPECT_NE(state.h[0], std::vector<float>(16, 0.0f));
  // The next chunk continues after "world": the script is done, only blanks follow.
  ASSERT_EQ(decode_rnnt_stream(r->decoder(), frames.data(), 3, 16, state, last, 13, 1, out), TRANSCRIBE_OK);
  EXPECT_EQ(out.size(), 3u);
  // A fresh state starts the script again.
  PredictorState fresh;
  std::int32_t none = -1;
  // A state that already has the right shape is used as it is, together with the last token, so a
  // true restart needs both the zeros and -1.
  transcribe::parakeet::reset_predictor_state(fresh, 1, 16);
  ASSERT_EQ(decode_rnnt_stream(r->decoder(), frames.data(), 3, 16, fresh, none, 16, 1, out), TRANSCRIBE_OK);
  // Chunks append to the output vector, so the new tokens start at index 3.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[3].id, Vocab::he);
  EXPECT_EQ(out[3].frame, 16);
}

// Fills a decoder by hand, with no model file. The weight is four times the identity, so a one-hot
// frame for class 0 gives the logits 4, 0, 0, and the test chooses each frame's winner directly.
void identity_ctc(ParakeetDecoder& d) {
  d.kind = transcribe::parakeet::kHeadCtc;
  d.n_classes = 3;
  d.ctc_blank = 2;
  d.blank = 2;
  d.ctc_d_enc = 3;
  d.ctc_weight = {4, 0, 0, 0, 4, 0, 0, 0, 4};
  d.ctc_bias = {0, 0, 0};
}

TEST(ParakeetDecoder, CtcCollapsesRepeatsAndBlanks) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> argmax;
    std::vector<std::pair<std::int32_t, std::int32_t>> tokens;  // id, frame
  };
  // A token carries the first frame of its run. In the third case the winners 1, 0, 2, 2, 1 give
  // tokens at frames 0, 1 and 4, and the second 1 counts as new because blanks lie between.
  const Case cases[] = {
      {"blank separates a repeat", {0, 0, 2, 0}, {{0, 0}, {0, 3}}},
      {"a run is one token", {0, 0, 0}, {{0, 0}}},
      {"change of token", {1, 0, 2, 2, 1}, {{1, 0}, {0, 1}, {1, 4}}},
      {"only blanks", {2, 2}, {}},
  };
  ParakeetDecoder d;
  identity_ctc(d);
  for (const Case& c : cases) {
    std::vector<float> frames;
    for (const std::int32_t k : c.argmax) {
      for (std::int32_t i = 0; i < 3; ++i) frames.push_back(i == k ? 1.0f : 0.0f);
    }
    std::vector<EmittedToken> out;
    ASSERT_EQ(transcribe::parakeet::decode_ctc(d, frames.data(), static_cast<std::int32_t>(c.argmax.size()), 3, 2, out),
              TRANSCRIBE_OK)
        << c.name;
    ASSERT_EQ(out.size(), c.tokens.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].id, c.tokens[i].first) << c.name;
      EXPECT_EQ(out[i].frame, c.tokens[i].second) << c.name;
      // The token's probability: e^4 / (e^4 + 2).
      EXPECT_NEAR(out[i].confidence, std::exp(4.0) / (std::exp(4.0) + 2.0), 1e-5) << c.name;
    }
  }
  LogCapture log;
  std::vector<EmittedToken> out;
  // Six values are three frames of width 2, so the buffer fits the shape passed in and only the
  // width disagrees with the decoder's 3.
  const std::vector<float> frames(6, 0.0f);
  EXPECT_EQ(transcribe::parakeet::decode_ctc(d, frames.data(), 3, 2, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(3, "parakeet decoder (ctc): enc d_model mismatch (got 2, expected 3)"));
}

TEST(ParakeetDecoder, ConfidenceIsOneMinusNormalisedEntropy) {
  std::vector<float> scratch;
  using transcribe::parakeet::token_confidence;
  const std::vector<float> certain{0.0f, 100.0f, 0.0f, 0.0f};
  EXPECT_NEAR(token_confidence(certain.data(), 4, scratch), 1.0f, 1e-6);
  // Softmax depends only on differences, so eight equal logits give 1/8 each whatever their value.
  // The entropy is then ln 8, the maximum, and the confidence 0.
  const std::vector<float> uniform(8, 2.5f);
  EXPECT_NEAR(token_confidence(uniform.data(), 8, scratch), 0.0f, 1e-6);
  // Two equal choices out of four: entropy ln 2 of ln 4.
  const std::vector<float> halves{50.0f, 50.0f, 0.0f, 0.0f};
  EXPECT_NEAR(token_confidence(halves.data(), 4, scratch), 0.5f, 1e-5);
  // With one class the maximum entropy is ln 1 = 0, which cannot be divided by, so the result is
  // exactly 1.
  EXPECT_EQ(token_confidence(certain.data(), 1, scratch), 1.0f);

  using transcribe::parakeet::argmax;
  // The tie between indices 1 and 2 goes to the lower one, which keeps decoding deterministic when
  // logits are equal.
  const std::vector<float> tie{1.0f, 3.0f, 3.0f};
  EXPECT_EQ(argmax(tie.data(), 3), 1) << "the first maximum";
  EXPECT_EQ(argmax(tie.data(), 1), 0);
}

}  // namespace
}  // namespace parakeet_test
