/*
 * Runs whisper's encoder and decoder in double precision with nested loops, taking each weight by
 * tensor name from a TinyWhisper. Activations travel as a Matrix with one row per frame or token.
 * The encoder returns its rows flattened to float, and the decoder reads that same flat layout
 * back for its cross-attention. Within a block each step normalises a copy of x, transforms the
 * copy and adds the result to the unnormalised x, so the order of the calls is part of the model.
 * No state or key cache lives between calls: the decoder works out all positions again each time.
 */
#include "speech-engine/families/whisper/tests/reference_forward.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace whisper_test {
namespace {

using test_whisper::TinyWhisper;
using Matrix = std::vector<std::vector<double>>;  // [row][column]

// The reference points into the model, so the model must outlive it. Callers also take its address
// for the optional bias of linear_rows.
const std::vector<float>& w(const TinyWhisper& m, const std::string& name) { return m.at(name).values; }

// The exact form with the error function, not the tanh approximation: gelu(1) = 0.5 * (1 +
// erf(0.7071)) = 0.8413.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

std::vector<double> layer_norm(const std::vector<double>& x, const std::vector<float>& g, const std::vector<float>& b) {
  const double n = static_cast<double>(x.size());
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= n;
  double var = 0.0;
  for (double v : x) var += (v - mean) * (v - mean);
  // Divides by n, not n - 1.
  var /= n;
  // The epsilon sits inside the root. A row of equal values has variance 0, the scale stays finite
  // at about 316, and the output is just b.
  const double scale = 1.0 / std::sqrt(var + 1e-5);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) * scale * g[i] + b[i];
  return y;
}

Matrix layer_norm_rows(const Matrix& x, const std::vector<float>& g, const std::vector<float>& b) {
  Matrix y;
  for (const auto& row : x) y.push_back(layer_norm(row, g, b));
  return y;
}

// weight ne [n_in, n_out]: output o = sum_i W[i + n_in * o] * x[i] (+ bias).
std::vector<double> linear(const std::vector<double>& x, const std::vector<float>& weight,
                           const std::vector<float>* bias) {
  const std::size_t n_in = x.size();
  // The output width comes from the weight's size, so x must be non-empty and as long as the
  // weight's first dimension: 12 weights and 4 inputs give 3 outputs.
  const std::size_t n_out = weight.size() / n_in;
  std::vector<double> y(n_out, 0.0);
  for (std::size_t o = 0; o < n_out; ++o) {
    double sum = bias != nullptr ? (*bias)[o] : 0.0;
    for (std::size_t i = 0; i < n_in; ++i) sum += static_cast<double>(weight[i + n_in * o]) * x[i];
    y[o] = sum;
  }
  return y;
}

Matrix linear_rows(const Matrix& x, const std::vector<float>& weight, const std::vector<float>* bias) {
  Matrix y;
  for (const auto& row : x) y.push_back(linear(row, weight, bias));
  return y;
}

// Multi-head attention of queries q against keys k / values v; causal hides keys after the query.
Matrix attention(const Matrix& q, const Matrix& k, const Matrix& v, std::int32_t heads, bool causal) {
  // Heads are slices of the columns, not separate matrices: with d = 8 and 2 heads, hd is 4 and
  // head 1 uses columns 4 to 7. d must be a multiple of heads, or the last columns would stay
  // zero.
  const std::size_t d = q[0].size();
  const std::size_t hd = d / static_cast<std::size_t>(heads);
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  Matrix out(q.size(), std::vector<double>(d, 0.0));
  for (std::size_t i = 0; i < q.size(); ++i) {
    for (std::int32_t h = 0; h < heads; ++h) {
      const std::size_t base = static_cast<std::size_t>(h) * hd;
      // Query i sees keys 0 to i, itself included. Leaving the later keys out of the softmax
      // equals masking them with minus infinity; k needs at least as many rows as q here.
      const std::size_t n_keys = causal ? i + 1 : k.size();
      std::vector<double> scores(n_keys);
      double top = -1e300;
      for (std::size_t j = 0; j < n_keys; ++j) {
        double s = 0.0;
        for (std::size_t c = 0; c < hd; ++c) s += q[i][base + c] * k[j][base + c];
        scores[j] = s * scale;
        top = std::max(top, scores[j]);
      }
      double total = 0.0;
      for (double& s : scores) {
        // Subtracting the largest score leaves the softmax unchanged but makes each exponent at
        // most 0, so exp cannot overflow and total is at least 1.
        s = std::exp(s - top);
        total += s;
      }
      for (std::size_t j = 0; j < n_keys; ++j) {
        for (std::size_t c = 0; c < hd; ++c) out[i][base + c] += scores[j] / total * v[j][base + c];
      }
    }
  }
  return out;
}

// Queries come from x, keys and values from src: the same matrix for self-attention, the encoder
// rows for cross-attention. The key projection has no bias, hence the null pointer. The prefix p
// already names the attention, as in "enc.blocks.0.attn.".
Matrix attention_block(const TinyWhisper& m, const std::string& p, const Matrix& x, const Matrix& src,
                       std::int32_t heads, bool causal) {
  const auto& qb = w(m, p + "q.bias");
  const auto& vb = w(m, p + "v.bias");
  const auto& ob = w(m, p + "out.bias");
  Matrix q = linear_rows(x, w(m, p + "q.weight"), &qb);
  Matrix k = linear_rows(src, w(m, p + "k.weight"), nullptr);
  Matrix v = linear_rows(src, w(m, p + "v.weight"), &vb);
  return linear_rows(attention(q, k, v, heads, causal), w(m, p + "out.weight"), &ob);
}

// Here p is the prefix of the block alone; the "ffn." part is added below.
Matrix feed_forward(const TinyWhisper& m, const std::string& p, const Matrix& x) {
  const auto& b1 = w(m, p + "ffn.fc1.bias");
  const auto& b2 = w(m, p + "ffn.fc2.bias");
  Matrix hidden = linear_rows(x, w(m, p + "ffn.fc1.weight"), &b1);
  for (auto& row : hidden) {
    for (double& v : row) v = gelu(v);
  }
  return linear_rows(hidden, w(m, p + "ffn.fc2.weight"), &b2);
}

// The residual addition. y must have at least the rows and columns of x.
void add_into(Matrix& x, const Matrix& y) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    for (std::size_t c = 0; c < x[i].size(); ++c) x[i][c] += y[i][c];
  }
}

// input [time][channel] → output [time_out][out_channel], kernel 3, padding 1, then GELU.
Matrix conv_gelu(const Matrix& in, const std::vector<float>& kernel, const std::vector<float>& bias, std::size_t out_ch,
                 std::size_t stride) {
  const std::size_t n_in = in.size();
  const std::size_t in_ch = in[0].size();
  // Length with one padded frame on each side: 32 frames give 31 / 1 + 1 = 32 at stride 1 and 31 /
  // 2 + 1 = 16 at stride 2.
  const std::size_t n_out = (n_in + 2 - 3) / stride + 1;
  Matrix out(n_out, std::vector<double>(out_ch, 0.0));
  for (std::size_t t = 0; t < n_out; ++t) {
    for (std::size_t o = 0; o < out_ch; ++o) {
      double sum = bias[o];
      for (std::size_t c = 0; c < in_ch; ++c) {
        for (std::size_t k = 0; k < 3; ++k) {
          // Signed before the subtraction, since t = 0 with k = 0 gives frame -1. Frames outside
          // the input are skipped, which equals padding with zeros.
          const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(t * stride + k) - 1;
          if (src < 0 || src >= static_cast<std::ptrdiff_t>(n_in)) continue;
          // The kernel is laid out [3, in_ch, out_ch] with the tap index running fastest.
          sum += static_cast<double>(kernel[k + 3 * (c + in_ch * o)]) * in[static_cast<std::size_t>(src)][c];
        }
      }
      out[t][o] = gelu(sum);
    }
  }
  return out;
}

// The narrowing to float happens here, after the last layer, so rounding to float does not build
// up between layers.
std::vector<float> flatten(const Matrix& x) {
  std::vector<float> out;
  for (const auto& row : x) {
    for (double v : row) out.push_back(static_cast<float>(v));
  }
  return out;
}

}  // namespace

std::vector<float> reference_encoder(const TinyWhisper& m, const std::vector<float>& mel, std::int32_t n_frames) {
  const auto& g = m.geometry;
  const std::size_t d = static_cast<std::size_t>(g.d_model);
  Matrix x(static_cast<std::size_t>(n_frames), std::vector<double>(static_cast<std::size_t>(g.n_mels)));
  for (std::int32_t t = 0; t < n_frames; ++t) {
    for (std::int32_t c = 0; c < g.n_mels; ++c) x[t][c] = mel[static_cast<std::size_t>(t * g.n_mels + c)];
  }
  x = conv_gelu(x, w(m, "enc.conv.0.weight"), w(m, "enc.conv.0.bias"), d, 1);
  x = conv_gelu(x, w(m, "enc.conv.1.weight"), w(m, "enc.conv.1.bias"), d, 2);
  const auto& pos = w(m, "enc.pos_emb.weight");
  for (std::size_t t = 0; t < x.size(); ++t) {
    // Positions are added after the second convolution has halved the time axis, so row t belongs
    // to an output step, not to a mel frame.
    for (std::size_t c = 0; c < d; ++c) x[t][c] += pos[c + d * t];
  }
  for (std::int32_t l = 0; l < g.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    Matrix normed = layer_norm_rows(x, w(m, p + "norm_attn.weight"), w(m, p + "norm_attn.bias"));
    add_into(x, attention_block(m, p + "attn.", normed, normed, g.enc_heads, false));
    normed = layer_norm_rows(x, w(m, p + "norm_ffn.weight"), w(m, p + "norm_ffn.bias"));
    add_into(x, feed_forward(m, p, normed));
  }
  return flatten(layer_norm_rows(x, w(m, "enc.final_norm.weight"), w(m, "enc.final_norm.bias")));
}

std::vector<float> reference_decoder_logits(const TinyWhisper& m, const std::vector<float>& encoder_out,
                                            std::int32_t n_enc, const std::vector<std::int32_t>& tokens) {
  const auto& g = m.geometry;
  const std::size_t d = static_cast<std::size_t>(g.d_model);
  const auto& embd = w(m, "dec.token_embd.weight");
  const auto& pos = w(m, "dec.pos_emb.weight");
  Matrix enc(static_cast<std::size_t>(n_enc), std::vector<double>(d));
  for (std::size_t t = 0; t < enc.size(); ++t) {
    for (std::size_t c = 0; c < d; ++c) enc[t][c] = encoder_out[t * d + c];
  }
  Matrix x(tokens.size(), std::vector<double>(d));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    for (std::size_t c = 0; c < d; ++c) {
      // The token id picks a row of d values and must lie inside the vocabulary. The position is
      // the index in tokens, so the sequence starts at 0.
      x[i][c] = static_cast<double>(embd[static_cast<std::size_t>(tokens[i]) * d + c]) + pos[i * d + c];
    }
  }
  for (std::int32_t l = 0; l < g.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    Matrix normed = layer_norm_rows(x, w(m, p + "norm_self.weight"), w(m, p + "norm_self.bias"));
    add_into(x, attention_block(m, p + "self_attn.", normed, normed, g.dec_heads, true));
    normed = layer_norm_rows(x, w(m, p + "norm_cross.weight"), w(m, p + "norm_cross.bias"));
    // The encoder rows go in as they are, because reference_encoder has already applied its final
    // norm. Nothing is hidden: each token may look at the whole audio.
    add_into(x, attention_block(m, p + "cross_attn.", normed, enc, g.dec_heads, false));
    normed = layer_norm_rows(x, w(m, p + "norm_ffn.weight"), w(m, p + "norm_ffn.bias"));
    add_into(x, feed_forward(m, p, normed));
  }
  Matrix normed = layer_norm_rows(x, w(m, "dec.final_norm.weight"), w(m, "dec.final_norm.bias"));
  // The token embedding serves again as output projection without a bias: V rows of d values give
  // one logit per vocabulary entry.
  return flatten(linear_rows(normed, embd, nullptr));
}

std::vector<float> log_softmax_rows(const std::vector<float>& logits, std::int32_t n) {
  std::vector<float> out(logits.size());
  for (std::size_t row = 0; row < logits.size() / static_cast<std::size_t>(n); ++row) {
    const float* x = logits.data() + row * n;
    double top = -1e300;
    for (std::int32_t i = 0; i < n; ++i) top = std::max(top, static_cast<double>(x[i]));
    double total = 0.0;
    for (std::int32_t i = 0; i < n; ++i) total += std::exp(x[i] - top);
    // Stays in the log domain, so tiny probabilities remain finite. Logits {0, 1000} give top 1000
    // and total 1, hence {-1000, 0}; taking the log of the first probability would give minus
    // infinity.
    for (std::int32_t i = 0; i < n; ++i) out[row * n + i] = static_cast<float>(x[i] - top - std::log(total));
  }
  return out;
}

double relative_error(const std::vector<float>& actual, const std::vector<float>& expected) {
  // A wrong size counts as a huge error, which fails a tolerance check without reading past the
  // shorter vector.
  if (actual.size() != expected.size()) return 1e30;
  // Starting at 1 makes small outputs compare by absolute difference: an error of 0.02 stays 0.02
  // when the largest expected value is 0.5 and becomes 0.005 when it is 4.
  double top = 1.0;
  for (float v : expected) top = std::max(top, static_cast<double>(std::fabs(v)));
  double worst = 0.0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double diff = std::fabs(static_cast<double>(actual[i]) - expected[i]);
    // The negated test is also true for NaN, which a plain greater-than would pass over. Once
    // worst is 1e30, an ordinary difference cannot lower it again.
    if (!(diff <= worst)) worst = std::isnan(diff) ? 1e30 : diff;
  }
  return worst / top;
}

}  // namespace whisper_test
