// The two greedy decoders on host weights: one LSTM step and the joint against double-precision
// loops, the transducer search against a double-precision search, the CTC collapse and its
// refusal of wrongly sized heads.
#include "speech-engine/families/gigaam/gigaam_decoder.h"
#include "speech-engine/families/gigaam/tests/gigaam_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gigaam_test {
namespace {

using test_gigaam::Vocab;
using transcribe::gigaam::GigaamHostDecoder;
using transcribe::gigaam::GigaamHParams;
using transcribe::testing::LogCapture;

// The head of a tiny model as the loader copies it: each tensor's values in element order.
struct Head {
  GigaamHParams h;
  GigaamHostDecoder d;
};

// Sets only the hyperparameters these tests use. Both class counts come from the vocabulary size,
// and the weights of the head that was not built stay empty.
Head head_of(const test_gigaam::TinyGigaam& m) {
  Head head;
  const test_gigaam::Geometry& g = m.geometry;
  head.h.d_model = g.d_model;
  head.h.pred_hidden = g.pred_hidden;
  head.h.joint_hidden = g.joint_hidden;
  head.h.joint_num_classes = g.vocab_size;
  head.h.head_num_classes = g.vocab_size;
  head.h.head_kind = g.head == "ctc" ? transcribe::gigaam::kHeadCtc : transcribe::gigaam::kHeadRnnt;
  GigaamHostDecoder& d = head.d;
  if (g.head == "ctc") {
    d.ctc_weight = m.at("head.ctc.weight").values;
    d.ctc_bias = m.at("head.ctc.bias").values;
    return head;
  }
  d.embed = m.at("pred.embed.weight").values;
  // One LSTM layer is copied, and ref_search likewise steps layer 0 alone.
  d.lstm.push_back({m.at("pred.lstm.0.Wx").values, m.at("pred.lstm.0.Wh").values, m.at("pred.lstm.0.bias").values});
  d.joint_enc_weight = m.at("joint.enc.weight").values;
  d.joint_enc_bias = m.at("joint.enc.bias").values;
  d.joint_pred_weight = m.at("joint.pred.weight").values;
  d.joint_pred_bias = m.at("joint.pred.bias").values;
  d.joint_out_weight = m.at("joint.out.weight").values;
  d.joint_out_bias = m.at("joint.out.bias").values;
  return head;
}

// Matrix times vector with the weights row by row; the column count is the length of x. With w =
// {1, 2, 3, 4, 5, 6}, x = {1, 0, 1} and two rows, the result is {4, 10}. A null b means no bias.
std::vector<double> mv(const std::vector<float>& w, const std::vector<float>* b, const std::vector<double>& x,
                       std::size_t rows) {
  const std::size_t cols = x.size();
  std::vector<double> out(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    double sum = b != nullptr ? (*b)[r] : 0.0;
    for (std::size_t j = 0; j < cols; ++j) sum += static_cast<double>(w[r * cols + j]) * x[j];
    out[r] = sum;
  }
  return out;
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// One LSTM step in double precision: gates input, forget, cell candidate, output.
void ref_lstm(const transcribe::gigaam::GigaamHostLstm& l, const std::vector<double>& x, std::vector<double>& h,
              std::vector<double>& c) {
  const std::size_t n = h.size();
  std::vector<double> z = mv(l.wx, &l.bias, x, 4 * n);
  // The bias went into z already, so none is passed here; otherwise it would count twice. Both
  // products are taken before the loop starts to overwrite h.
  const std::vector<double> r = mv(l.wh, nullptr, h, 4 * n);
  for (std::size_t u = 0; u < n; ++u) {
    // The gates lie in blocks of n. With n = 2, indices 0 and 1 are input, 2 and 3 forget, 4 and 5
    // cell candidate, 6 and 7 output.
    const double i = sig(z[u] + r[u]), f = sig(z[n + u] + r[n + u]);
    const double gg = std::tanh(z[2 * n + u] + r[2 * n + u]), o = sig(z[3 * n + u] + r[3 * n + u]);
    // The cell is updated first, because the new hidden value is computed from the new cell.
    c[u] = i * gg + f * c[u];
    h[u] = o * std::tanh(c[u]);
  }
}

std::int32_t ref_joint(const Head& hd, const std::vector<double>& projected, const std::vector<double>& pred) {
  const std::size_t j = static_cast<std::size_t>(hd.h.joint_hidden);
  std::vector<double> hidden = mv(hd.d.joint_pred_weight, &hd.d.joint_pred_bias, pred, j);
  for (std::size_t u = 0; u < j; ++u) hidden[u] = std::max(0.0, hidden[u] + projected[u]);
  const std::vector<double> logits =
      mv(hd.d.joint_out_weight, &hd.d.joint_out_bias, hidden, static_cast<std::size_t>(hd.h.joint_num_classes));
  // max_element returns the first of equal maxima, so a tie goes to the lowest class, the rule the
  // joint test below expects of the decoder.
  return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// The greedy search from its definition, in double precision.
void ref_search(const Head& hd, const std::vector<float>& frames, std::int32_t n_frames, std::vector<std::int32_t>& ids,
                std::vector<std::int32_t>& at) {
  const std::size_t dm = static_cast<std::size_t>(hd.h.d_model);
  const std::size_t n = static_cast<std::size_t>(hd.h.pred_hidden);
  // The state is carried across frames, not reset for each one.
  std::vector<double> h(n, 0.0), c(n, 0.0);
  for (std::int32_t t = 0; t < n_frames; ++t) {
    std::vector<double> x(frames.begin() + static_cast<std::ptrdiff_t>(t * dm),
                          frames.begin() + static_cast<std::ptrdiff_t>((t + 1) * dm));
    const std::vector<double> projected =
        mv(hd.d.joint_enc_weight, &hd.d.joint_enc_bias, x, static_cast<std::size_t>(hd.h.joint_hidden));
    // The limit of 10 symbols per frame must equal the one the test passes to decode_rnnt, or the
    // two searches could differ on a frame that never reaches blank.
    for (int emitted = 0; emitted < 10; ++emitted) {
      std::vector<double> input(n, 0.0);
      // Stays all zero until something has been emitted. ids also serves as the memory of the
      // previous token, so the caller must pass it in empty.
      if (!ids.empty()) {
        for (std::size_t u = 0; u < n; ++u) input[u] = hd.d.embed[static_cast<std::size_t>(ids.back()) * n + u];
      }
      // The step works on copies. A blank ends the frame and throws them away, so the state
      // advances only when a token is emitted.
      std::vector<double> h2 = h, c2 = c;
      ref_lstm(hd.d.lstm[0], input, h2, c2);
      const std::int32_t k = ref_joint(hd, projected, h2);
      // Blank is the last class.
      if (k == hd.h.joint_num_classes - 1) break;
      ids.push_back(k);
      at.push_back(t);
      h = h2;
      c = c2;
    }
  }
}

TEST(GigaamDecoder, LstmStepMatchesTheDoublePrecisionStep) {
  test_gigaam::Geometry g;
  g.seed = 4;
  const Head hd = head_of(test_gigaam::make_tiny_gigaam(g));
  const std::size_t n = static_cast<std::size_t>(g.pred_hidden);
  const std::vector<float> x = test_whisper::random_values(n, 21, 1.0f);
  const std::vector<float> h0 = test_whisper::random_values(n, 22, 0.5f);
  const std::vector<float> c0 = test_whisper::random_values(n, 23, 0.5f);
  std::vector<float> h(n), c(n);
  // Inputs and outputs are separate buffers here, whereas ref_lstm updates its state in place,
  // hence the copies rh and rc.
  transcribe::gigaam::lstm_step(hd.d.lstm[0], g.pred_hidden, x.data(), h0.data(), c0.data(), h.data(), c.data());
  std::vector<double> rh(h0.begin(), h0.end()), rc(c0.begin(), c0.end());
  ref_lstm(hd.d.lstm[0], std::vector<double>(x.begin(), x.end()), rh, rc);
  for (std::size_t u = 0; u < n; ++u) {
    // The tolerance covers the gap between float and double arithmetic.
    EXPECT_NEAR(h[u], rh[u], 1e-5) << u;
    EXPECT_NEAR(c[u], rc[u], 1e-5) << u;
  }
}

TEST(GigaamDecoder, JointTakesTheFirstMaximumAfterRelu) {
  GigaamHParams h;
  h.pred_hidden = 2;
  h.joint_hidden = 2;
  h.joint_num_classes = 3;
  GigaamHostDecoder d;
  // An identity matrix with zero bias, so the prediction reaches the hidden units unchanged and
  // the logits can be worked out by hand.
  d.joint_pred_weight = {1, 0, 0, 1};
  d.joint_pred_bias = {0, 0};
  // The rows are (1, 0), (0, 1) and (1, 1). Projected {1, -5} becomes {1, 0} after the relu,
  // giving logits 1, 0, 1 and so class 0. Prediction {0, 3} gives 0, 3, 3 and so class 1.
  d.joint_out_weight = {1, 0, 0, 1, 1, 1};  // class 2 scores both hidden units
  d.joint_out_bias = {0, 0, 0};
  struct Case {
    const char* name;
    std::vector<float> projected, prediction;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"both units on: the sum wins", {1, 1}, {0, 0}, 2},
      {"negative unit cut by relu ties classes 0 and 2", {1, -5}, {0, 0}, 0},
      {"prediction alone: classes 1 and 2 tie", {0, 0}, {0, 3}, 1},
      {"all units off: every logit 0", {-1, -1}, {0, 0}, 0},
  };
  // Shared by all the calls, which also shows that values left from one case do not affect the
  // next.
  std::vector<float> hidden, logits;
  for (const Case& c : cases) {
    EXPECT_EQ(transcribe::gigaam::joint(d, h, c.projected.data(), c.prediction.data(), hidden, logits), c.expected)
        << c.name;
  }
  // With a single class the answer has to be 0, even though the scratch vectors were last used for
  // three classes.
  h.joint_num_classes = 1;
  d.joint_out_weight = {1, 1};
  d.joint_out_bias = {0};
  EXPECT_EQ(transcribe::gigaam::joint(d, h, cases[0].projected.data(), cases[0].prediction.data(), hidden, logits), 0);
}

TEST(GigaamDecoder, TransducerSearchMatchesTheDoublePrecisionSearch) {
  std::size_t emitted = 0;
  for (const std::uint32_t seed : {2u, 7u, 13u}) {
    test_gigaam::Geometry g;
    g.seed = seed;
    const Head hd = head_of(test_gigaam::make_tiny_gigaam(g));
    const std::int32_t n_frames = 12;
    // The offset gives the frames a different seed from the weights.
    const std::vector<float> frames =
        test_whisper::random_values(static_cast<std::size_t>(n_frames * g.d_model), seed + 40, 2.0f);
    std::vector<std::int32_t> ids, at, ref_ids, ref_at;
    ASSERT_EQ(transcribe::gigaam::decode_rnnt(hd.d, hd.h, frames.data(), n_frames, 10, ids, at), TRANSCRIBE_OK);
    ref_search(hd, frames, n_frames, ref_ids, ref_at);
    EXPECT_EQ(ids, ref_ids) << "seed " << seed;
    // Equal ids are not enough, as token times are derived from the frame indices.
    EXPECT_EQ(at, ref_at) << "seed " << seed;
    emitted += ids.size();
  }
  // Two searches that emit nothing would agree trivially, so at least one token is required over
  // the three seeds.
  EXPECT_GT(emitted, 0u) << "random heads should emit something";
}

TEST(GigaamDecoder, TheFirstPredictionStartsFromAZeroInput) {
  // The rigged head turns a zero input into "he". Were the blank's embedding used instead, its
  // one-hot unit would choose "world".
  test_gigaam::Geometry g;
  g.rigged = true;
  g.script = {Vocab::he};
  Head hd = head_of(test_gigaam::make_tiny_gigaam(g));
  const std::size_t h = static_cast<std::size_t>(g.pred_hidden), j = static_cast<std::size_t>(g.joint_hidden);
  // Links the output class "world" to the hidden unit numbered like blank. That unit would be
  // driven by the blank's embedding, so a decoder that started from it would be led to "world".
  hd.d.joint_out_weight[static_cast<std::size_t>(Vocab::world) * j + static_cast<std::size_t>(Vocab::blank)] = 20.0f;
  // Confirms the premise: the blank's embedding row does hold a large value at that unit. If the
  // fixture changed, the test would stop here instead of passing without meaning.
  ASSERT_EQ(hd.d.embed[static_cast<std::size_t>(Vocab::blank) * h + static_cast<std::size_t>(Vocab::blank)], 3.0f);
  const std::vector<float> frames(static_cast<std::size_t>(2 * g.d_model), 0.5f);
  std::vector<std::int32_t> ids, at;
  ASSERT_EQ(transcribe::gigaam::decode_rnnt(hd.d, hd.h, frames.data(), 2, 10, ids, at), TRANSCRIBE_OK);
  EXPECT_EQ(ids, std::vector<std::int32_t>{Vocab::he});
  // The word comes out at frame 0, and the second frame adds nothing.
  EXPECT_EQ(at, std::vector<std::int32_t>{0});
}

TEST(GigaamDecoder, CtcCollapsesRepeatsAndBlanksOfTheFrames) {
  // Identity head: frame t's one-hot picks its class.
  const std::int32_t classes = 4;
  GigaamHParams h;
  h.d_model = classes;
  h.head_num_classes = classes;
  GigaamHostDecoder d;
  d.ctc_weight.assign(static_cast<std::size_t>(classes * classes), 0.0f);
  // Puts 5 on the diagonal, so a frame with 1 at position k scores 5 for class k and 0 for the
  // others.
  for (std::int32_t k = 0; k < classes; ++k) d.ctc_weight[static_cast<std::size_t>(k * classes + k)] = 5.0f;
  d.ctc_bias.assign(static_cast<std::size_t>(classes), 0.0f);
  struct Case {
    const char* name;
    std::vector<std::int32_t> best;
    std::vector<std::int32_t> ids, frames;
  };
  // With four classes the blank is class 3, the last one, as in the transducer.
  const std::int32_t a = 1, blank = classes - 1;
  // In the first case frames 0 and 1 merge into one token dated to frame 0. The blank at frame 2
  // ends the run, so the same class at frame 3 counts as a new token.
  const Case cases[] = {
      {"a a blank a", {a, a, blank, a}, {a, a}, {0, 3}},
      {"a a a", {a, a, a}, {a}, {0}},
      {"only blank", {blank, blank}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> frames(c.best.size() * static_cast<std::size_t>(classes), 0.0f);
    for (std::size_t t = 0; t < c.best.size(); ++t) frames[t * classes + static_cast<std::size_t>(c.best[t])] = 1.0f;
    // Filled with a stray value beforehand, so the test fails if the decoder appends to its
    // outputs instead of replacing them.
    std::vector<std::int32_t> ids{99}, at{99};
    ASSERT_EQ(transcribe::gigaam::decode_ctc(d, h, frames.data(), static_cast<std::int32_t>(c.best.size()), ids, at),
              TRANSCRIBE_OK)
        << c.name;
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(at, c.frames) << c.name;
  }
}

TEST(GigaamDecoder, CtcRefusesHostWeightsOfTheWrongSize) {
  GigaamHParams h;
  h.d_model = 4;
  h.head_num_classes = 3;
  GigaamHostDecoder d;
  // Three classes of four inputs need 12 weights, so 11 is one short. The bias has the right size,
  // which shows that one mismatch is enough for a refusal.
  d.ctc_weight.assign(11, 0.0f);
  d.ctc_bias.assign(3, 0.0f);
  const std::vector<float> frames(8, 0.0f);
  std::vector<std::int32_t> ids, at;
  LogCapture log;
  EXPECT_EQ(transcribe::gigaam::decode_ctc(d, h, frames.data(), 2, ids, at), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(3, "gigaam decoder (ctc): host head shape mismatch (ctc_w=11 expected=12, ctc_b=3 expected=3)"))
      << log.joined();
  // Corrects the size so that the next two refusals are due to the null frames and the frame count
  // of zero, not to the shape.
  d.ctc_weight.assign(12, 0.0f);
  EXPECT_EQ(transcribe::gigaam::decode_ctc(d, h, nullptr, 2, ids, at), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::gigaam::decode_ctc(d, h, frames.data(), 0, ids, at), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace gigaam_test
