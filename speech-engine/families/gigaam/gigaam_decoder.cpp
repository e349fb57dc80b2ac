/*
 * Turns encoder frames into token ids with plain loops over float arrays, by one of two routes.
 * The transducer route projects all frames first, then alternates an LSTM step over the emitted
 * ids with a joint scoring of the current frame. The CTC route scores each frame on its own,
 * normalises the scores and collapses the best path. Both clear their outputs and then append to
 * ids and frame_of in pairs, so equal indexes belong together, and both take the last class as
 * blank. The arithmetic helpers check no sizes and rely on the weights having the shapes the
 * hyperparameters give.
 */
#include "speech-engine/families/gigaam/gigaam_decoder.h"

#include "speech-engine/blocks/decoding/ctc_greedy.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/dump/tensor_dump.h"

#include <algorithm>
#include <cmath>

namespace transcribe::gigaam {
namespace {

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Widens before multiplying, so offsets such as frame times width are computed in size_t and
// cannot overflow a 32-bit int.
std::size_t size(std::int32_t n) { return static_cast<std::size_t>(n); }

}  // namespace

// The output must not overlap the input: out[r] is written while later rows still have to read the
// whole input.
void matvec(const float* matrix, const float* bias, const float* input, std::int32_t rows, std::int32_t cols,
            float* out) {
  for (std::int32_t r = 0; r < rows; ++r) {
    const float* row = matrix + size(r) * size(cols);
    float sum = 0.0f;
    for (std::int32_t j = 0; j < cols; ++j) sum += row[j] * input[j];
    out[r] = (bias != nullptr ? bias[r] : 0.0f) + sum;
  }
}

// The input x is as wide as the state, hidden floats, because the input matrix is read with hidden
// columns.
void lstm_step(const GigaamHostLstm& layer, std::int32_t hidden, const float* x, const float* h, const float* c,
               float* h_out, float* c_out) {
  const std::size_t n = size(hidden);
  // Holds the four gates one after another, n values each. With n = 2, entries 0-1 are input, 2-3
  // forget, 4-5 candidate and 6-7 output, so the weight rows must be stacked in this order.
  std::vector<float> z(4 * n);
  std::vector<float> recurrent(4 * n);
  matvec(layer.wx.data(), layer.bias.data(), x, 4 * hidden, hidden, z.data());
  // No bias here: the layer's single bias was already added with the input product and would
  // otherwise count twice.
  matvec(layer.wh.data(), nullptr, h, 4 * hidden, hidden, recurrent.data());
  for (std::size_t r = 0; r < 4 * n; ++r) z[r] += recurrent[r];
  for (std::size_t u = 0; u < n; ++u) {
    const float i = sigmoid(z[u]);
    const float f = sigmoid(z[n + u]);
    const float g = std::tanh(z[2 * n + u]);
    const float o = sigmoid(z[3 * n + u]);
    c_out[u] = i * g + f * c[u];
    h_out[u] = o * std::tanh(c_out[u]);
  }
}

// The frame must already be projected to joint width. The two vectors are scratch space owned by
// the caller, so repeated calls reuse their memory; afterwards logits holds the raw class scores.
std::int32_t joint(const GigaamHostDecoder& d, const GigaamHParams& hp, const float* projected, const float* prediction,
                   std::vector<float>& hidden, std::vector<float>& logits) {
  const std::int32_t j = hp.joint_hidden;
  const std::int32_t v = hp.joint_num_classes;
  hidden.resize(size(j));
  logits.resize(size(v));
  matvec(d.joint_pred_weight.data(), d.joint_pred_bias.data(), prediction, j, hp.pred_hidden, hidden.data());
  for (std::size_t u = 0; u < hidden.size(); ++u) hidden[u] = std::max(0.0f, hidden[u] + projected[u]);
  matvec(d.joint_out_weight.data(), d.joint_out_bias.data(), hidden.data(), v, j, logits.data());
  return decoding::first_argmax(logits.data(), v);
}

// Absent frames or a decoder without an LSTM layer yield an empty result with an OK status,
// whereas decode_ctc reports missing frames as an invalid argument.
transcribe_status decode_rnnt(const GigaamHostDecoder& d, const GigaamHParams& hp, const float* frames,
                              std::int32_t n_frames, std::int32_t max_symbols, std::vector<std::int32_t>& ids,
                              std::vector<std::int32_t>& frame_of) {
  ids.clear();
  frame_of.clear();
  if (frames == nullptr || n_frames < 1 || d.lstm.empty()) {
    return TRANSCRIBE_OK;
  }
  const std::int32_t dm = hp.d_model;
  const std::int32_t j = hp.joint_hidden;
  const std::size_t hidden = size(hp.pred_hidden);
  const std::int32_t blank = hp.joint_num_classes - 1;
  // Projected once up front, because one frame can be scored several times, once for each symbol
  // tried on it.
  std::vector<float> projected(size(n_frames) * size(j));
  for (std::int32_t t = 0; t < n_frames; ++t) {
    matvec(d.joint_enc_weight.data(), d.joint_enc_bias.data(), frames + size(t) * size(dm), j, dm,
           projected.data() + size(t) * size(j));
  }
  // h and c are the state before the last emitted symbol was fed in; h_next and c_next are the
  // state after it, and h_next is what the joint sees.
  std::vector<float> h(hidden, 0.0f), c(hidden, 0.0f), h_next(hidden), c_next(hidden);
  const std::vector<float> zero_input(hidden, 0.0f);
  std::vector<float> joint_hidden, logits;
  bool cached = false;
  for (std::int32_t t = 0; t < n_frames; ++t) {
    // Emitting a symbol does not advance the frame, so without this cap a model that never chose
    // blank would loop here for good.
    for (std::int32_t emitted = 0; emitted < max_symbols;) {
      // The prediction depends only on the symbols emitted so far, so the LSTM runs again only
      // after an emission. If frame 0 gives 5 then blank and frame 1 gives blank, the joint runs
      // three times but the LSTM twice, and the result is ids {5}, frame_of {0}.
      if (!cached) {
        // The first prediction starts from a zero input, not from the blank's embedding.
        const float* input = ids.empty() ? zero_input.data() : d.embed.data() + size(ids.back()) * hidden;
        lstm_step(d.lstm[0], hp.pred_hidden, input, h.data(), c.data(), h_next.data(), c_next.data());
        cached = true;
      }
      const std::int32_t k = joint(d, hp, projected.data() + size(t) * size(j), h_next.data(), joint_hidden, logits);
      if (k == blank) {
        break;  // the prediction stays valid for the next frame
      }
      ids.push_back(k);
      frame_of.push_back(t);
      // Makes the new state current by swapping buffers. What lands in h_next and c_next is
      // outdated, so cached must be cleared with it to have them rewritten before the next joint.
      h.swap(h_next);
      c.swap(c_next);
      cached = false;
      ++emitted;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status decode_ctc(const GigaamHostDecoder& d, const GigaamHParams& hp, const float* frames,
                             std::int32_t n_frames, std::vector<std::int32_t>& ids,
                             std::vector<std::int32_t>& frame_of) {
  ids.clear();
  frame_of.clear();
  const std::int32_t dm = hp.d_model;
  const std::int32_t classes = hp.head_num_classes;
  if (frames == nullptr || n_frames < 1 || dm < 1 || classes < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::size_t expected_weight = size(dm) * size(classes);
  // Checked before any product, since matvec would read past the end of a shorter array.
  if (d.ctc_weight.size() != expected_weight || d.ctc_bias.size() != size(classes)) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                d.ctc_weight.size(), dm * classes, d.ctc_bias.size(), classes);
  }
  std::vector<float> logits(size(n_frames) * size(classes));
  for (std::int32_t t = 0; t < n_frames; ++t) {
    matvec(d.ctc_weight.data(), d.ctc_bias.data(), frames + size(t) * size(dm), classes, dm,
           logits.data() + size(t) * size(classes));
  }
  const std::int64_t shape[2] = {n_frames, classes};
  const std::int64_t count = static_cast<std::int64_t>(logits.size());
  // Has to come before the loop below, which overwrites these raw scores in place.
  if (transcribe_dump_enabled()) {
    dump_host_f32("ctc.logits.raw", logits.data(), count, shape, 2, "decoder.ctc.logits_raw");
  }
  for (std::int32_t t = 0; t < n_frames; ++t) {
    float* row = logits.data() + size(t) * size(classes);
    // Log-softmax with the row maximum taken out first, so each exponent is at most 0 and cannot
    // overflow. For a row {2, 0}: the sum is 1 + 0.135, the shift 0.127 + 2, and the row becomes
    // {-0.127, -2.127}.
    const float m = *std::max_element(row, row + classes);
    double sum = 0.0;
    for (std::int32_t k = 0; k < classes; ++k) sum += std::exp(static_cast<double>(row[k] - m));
    const float shift = static_cast<float>(std::log(sum)) + m;
    for (std::int32_t k = 0; k < classes; ++k) row[k] -= shift;
  }
  if (transcribe_dump_enabled()) {
    dump_host_f32("ctc.log_probs", logits.data(), count, shape, 2, "decoder.ctc.log_probs");
  }
  std::vector<decoding::CtcEmission> emissions;
  // The shift is the same for a whole row, so the normalisation leaves the ranking of classes
  // within a frame as it was.
  decoding::ctc_greedy_collapse(logits.data(), n_frames, classes, classes - 1, emissions);
  for (const decoding::CtcEmission& e : emissions) {
    ids.push_back(e.id);
    frame_of.push_back(e.frame);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
