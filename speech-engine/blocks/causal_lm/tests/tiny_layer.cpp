/*
 * Supplies the layer tests with a small layer in two forms and the means to compare them.
 * random_layer draws host weights from a seed; reference_layer evaluates them with plain loops,
 * while DeviceLayer uploads the same values to a back end for the graph builders. GraphRunner
 * collects input tensors with their bytes, and run() allocates the graph, uploads the bytes,
 * computes and reads back, in that order. read_cache_rows and column cut out the parts of a result
 * that expect_close then checks against the reference.
 */
#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace transcribe::causal_lm::testing {

namespace {

// Advances the caller's generator, so the order of calls decides which values each tensor gets.
std::vector<float> uniform(std::mt19937& random, std::size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> values(n);
  for (float& v : values) {
    v = dist(random);
  }
  return values;
}

// The epsilon sits under the root, so a vector of zeros comes out as zeros and not as a division
// by zero.
std::vector<float> rms_norm(const std::vector<float>& x, float eps) {
  double sum = 0.0;
  for (float v : x) {
    sum += static_cast<double>(v) * v;
  }
  const float inv = 1.0f / std::sqrt(static_cast<float>(sum / x.size()) + eps);
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = x[i] * inv;
  }
  return y;
}

std::vector<float> scaled(std::vector<float> x, const std::vector<float>& by) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] *= by[i];
  }
  return x;
}

// rows x (in) matrix in ggml order times x.
std::vector<float> matvec(const std::vector<float>& w, const std::vector<float>& x) {
  // The output width follows from the sizes: 128 weights and an input of 8 give 16 rows.
  const std::size_t in = x.size();
  std::vector<float> y(w.size() / in, 0.0f);
  for (std::size_t r = 0; r < y.size(); ++r) {
    double sum = 0.0;
    for (std::size_t t = 0; t < in; ++t) {
      sum += static_cast<double>(w[r * in + t]) * x[t];
    }
    y[r] = static_cast<float>(sum);
  }
  return y;
}

// Per head: optional RMS norm, then rotation of the two halves by the position.
void heads_norm_rotate(std::vector<float>& x, std::int32_t n_heads, const HParams& hp, const std::vector<float>& norm,
                       std::int32_t position) {
  const std::int32_t hd = hp.head_dim;
  for (std::int32_t h = 0; h < n_heads; ++h) {
    std::vector<float> head(x.begin() + h * hd, x.begin() + (h + 1) * hd);
    // An empty norm skips the RMS step too, not just the learned scale.
    if (!norm.empty()) {
      head = scaled(rms_norm(head, hp.rms_eps), norm);
    }
    for (std::int32_t i = 0; i < hd / 2; ++i) {
      // For a head width of 4 and rope_theta 10000, i = 0 turns by the position itself and i = 1
      // by position / 100. The pairs are elements (0, 2) and (1, 3), not neighbours.
      const double theta = position * std::pow(static_cast<double>(hp.rope_theta), -2.0 * i / hd);
      const double c = std::cos(theta);
      const double s = std::sin(theta);
      // Both old values are read first because each of the two results needs both of them.
      const double x0 = head[i];
      const double x1 = head[i + hd / 2];
      head[i] = static_cast<float>(x0 * c - x1 * s);
      head[i + hd / 2] = static_cast<float>(x0 * s + x1 * c);
    }
    std::copy(head.begin(), head.end(), x.begin() + h * hd);
  }
}

}  // namespace

// Four heads of width 4 make 16, twice the hidden width of 8, so a mix-up of query width and
// hidden width shows up as a shape error. The scales for attention and residual keep their
// defaults.
HParams tiny_hparams() {
  HParams hp;
  hp.n_head = 4;
  hp.n_head_kv = 2;
  hp.head_dim = 4;
  hp.n_ctx_orig = 4096;
  hp.rms_eps = 1e-6f;
  hp.rope_theta = 10000.0f;
  return hp;
}

HostLayer random_layer(std::uint32_t seed, bool with_head_norms, bool with_ffn_scale) {
  std::mt19937 random(seed);
  const HParams hp = tiny_hparams();
  const std::size_t d = kHidden;
  const std::size_t q_width = static_cast<std::size_t>(hp.n_head) * hp.head_dim;
  const std::size_t kvw = static_cast<std::size_t>(hp.n_head_kv) * hp.head_dim;
  const std::size_t ffn = kIntermediate;
  HostLayer layer;
  layer.attn_norm = uniform(random, d, 0.7f, 1.3f);
  layer.ffn_norm = uniform(random, d, 0.7f, 1.3f);
  layer.wq = uniform(random, d * q_width, -0.6f, 0.6f);
  layer.wk = uniform(random, d * kvw, -0.6f, 0.6f);
  layer.wv = uniform(random, d * kvw, -0.6f, 0.6f);
  layer.wo = uniform(random, q_width * d, -0.4f, 0.4f);
  layer.gate = uniform(random, d * ffn, -0.5f, 0.5f);
  layer.up = uniform(random, d * ffn, -0.5f, 0.5f);
  layer.down = uniform(random, ffn * d, -0.4f, 0.4f);
  // The optional tensors are drawn last, so a seed gives the same nine base tensors with or
  // without them.
  if (with_head_norms) {
    layer.q_norm = uniform(random, hp.head_dim, 0.5f, 1.5f);
    layer.k_norm = uniform(random, hp.head_dim, 0.5f, 1.5f);
  }
  if (with_ffn_scale) {
    layer.ffn_scale = uniform(random, d, 0.5f, 1.5f);
  }
  return layer;
}

Matrix random_hidden(std::uint32_t seed, std::int32_t tokens) {
  std::mt19937 random(seed);
  Matrix x;
  for (std::int32_t t = 0; t < tokens; ++t) {
    x.push_back(uniform(random, kHidden, -1.0f, 1.0f));
  }
  return x;
}

// Works in two passes: the first computes queries, keys and values for all tokens, the second lets
// token i attend tokens 0 to i and runs the feed-forward part. Keys and values are returned as
// well, so that cache contents can be compared.
Reference reference_layer(const HostLayer& layer, const HParams& hp, const Matrix& x) {
  const std::int32_t hd = hp.head_dim;
  // Query heads per key/value head: 4 / 2 = 2, so heads 0 and 1 read key/value head 0, and heads 2
  // and 3 read head 1. n_head must be a multiple of n_head_kv.
  const std::int32_t group = hp.n_head / hp.n_head_kv;
  const std::size_t n = x.size();
  Reference ref;
  Matrix queries;
  for (std::size_t t = 0; t < n; ++t) {
    const std::vector<float> xn = scaled(rms_norm(x[t], hp.rms_eps), layer.attn_norm);
    std::vector<float> q = matvec(layer.wq, xn);
    std::vector<float> k = matvec(layer.wk, xn);
    heads_norm_rotate(q, hp.n_head, hp, layer.q_norm, static_cast<std::int32_t>(t));
    heads_norm_rotate(k, hp.n_head_kv, hp, layer.k_norm, static_cast<std::int32_t>(t));
    queries.push_back(q);
    ref.keys.push_back(k);
    // Values are stored as projected; the head norm and the rotation apply to queries and keys
    // only.
    ref.values.push_back(matvec(layer.wv, xn));
  }
  // A positive attn_scale replaces the usual factor, which is 1 / sqrt(4) = 0.5 for the tiny
  // layer.
  const double scale = hp.attn_scale > 0.0f ? hp.attn_scale : 1.0 / std::sqrt(static_cast<double>(hd));
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> attention(static_cast<std::size_t>(hp.n_head) * hd, 0.0f);
    for (std::int32_t h = 0; h < hp.n_head; ++h) {
      const std::int32_t g = h / group;
      std::vector<double> scores(i + 1);
      double top = -1e300;
      for (std::size_t j = 0; j <= i; ++j) {
        double dot = 0.0;
        for (std::int32_t e = 0; e < hd; ++e) {
          dot += static_cast<double>(queries[i][h * hd + e]) * ref.keys[j][g * hd + e];
        }
        scores[j] = dot * scale;
        top = std::max(top, scores[j]);
      }
      double total = 0.0;
      for (double& s : scores) {
        // Subtracting the highest score makes the largest exponent 0, so exp cannot overflow and
        // the total is at least about 1; the weights after division are unchanged.
        s = std::exp(s - top);
        total += s;
      }
      for (std::int32_t e = 0; e < hd; ++e) {
        double sum = 0.0;
        for (std::size_t j = 0; j <= i; ++j) {
          sum += scores[j] / total * ref.values[j][g * hd + e];
        }
        attention[h * hd + e] = static_cast<float>(sum);
      }
    }
    std::vector<float> x2 = matvec(layer.wo, attention);
    for (std::size_t e = 0; e < x2.size(); ++e) {
      // The residual adds the input from before the norm, and residual_scale applies to the
      // attention output alone.
      x2[e] = x2[e] * hp.residual_scale + x[i][e];
    }
    std::vector<float> y = scaled(rms_norm(x2, hp.rms_eps), layer.ffn_norm);
    if (!layer.ffn_scale.empty()) {
      y = scaled(y, layer.ffn_scale);
    }
    const std::vector<float> gate = matvec(layer.gate, y);
    const std::vector<float> up = matvec(layer.up, y);
    std::vector<float> hidden(gate.size());
    for (std::size_t e = 0; e < gate.size(); ++e) {
      // SiLU of the gate, that is gate times its sigmoid, multiplied by the up projection.
      hidden[e] = gate[e] / (1.0f + std::exp(-gate[e])) * up[e];
    }
    const std::vector<float> down = matvec(layer.down, hidden);
    for (std::size_t e = 0; e < x2.size(); ++e) {
      x2[e] += down[e] * hp.residual_scale;
    }
    ref.out.push_back(x2);
  }
  return ref;
}

// Tensors are only declared at first, with a note of where their values come from; the data
// follows once the buffer exists. The notes point into `host`, which is needed until the
// constructor returns and not after.
DeviceLayer::DeviceLayer(ggml_backend_t backend, const HostLayer& host, ggml_type weight_type) {
  const HParams hp = tiny_hparams();
  const std::int64_t q_width = std::int64_t{hp.n_head} * hp.head_dim;
  const std::int64_t kvw = std::int64_t{hp.n_head_kv} * hp.head_dim;
  // Room for 16 headers; at most 12 are used, five vectors and seven matrices.
  ctx_ = ggml_init(ggml_init_params{16 * ggml_tensor_overhead(), nullptr, true});
  std::vector<std::pair<ggml_tensor*, const std::vector<float>*>> uploads;
  const auto vec = [&](const std::vector<float>& values) -> ggml_tensor* {
    // An absent tensor becomes a null pointer in the weights, not an empty tensor.
    if (values.empty()) {
      return nullptr;
    }
    ggml_tensor* t = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, static_cast<std::int64_t>(values.size()));
    uploads.emplace_back(t, &values);
    return t;
  };
  // weight_type applies to the matrices only; the norm and scale vectors stay F32.
  const auto mat = [&](const std::vector<float>& values, std::int64_t in, std::int64_t out) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx_, weight_type, in, out);
    uploads.emplace_back(t, &values);
    return t;
  };
  weights.attn_norm = vec(host.attn_norm);
  weights.ffn_norm = vec(host.ffn_norm);
  weights.q_norm = vec(host.q_norm);
  weights.k_norm = vec(host.k_norm);
  weights.ffn_scale = vec(host.ffn_scale);
  weights.wq = mat(host.wq, kHidden, q_width);
  weights.wk = mat(host.wk, kHidden, kvw);
  weights.wv = mat(host.wv, kHidden, kvw);
  weights.wo = mat(host.wo, q_width, kHidden);
  weights.down = mat(host.down, kIntermediate, kHidden);
  // Gate and up do not go into the weights directly: they are the sources for the packed matrix
  // that ends up in weights.gate_up.
  ggml_tensor* gate = mat(host.gate, kHidden, kIntermediate);
  ggml_tensor* up = mat(host.up, kHidden, kIntermediate);
  buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
  if (buffer_ == nullptr) {
    throw std::runtime_error("tiny layer: weights buffer");
  }
  for (const auto& [tensor, values] : uploads) {
    if (tensor->type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> half(values->size());
      ggml_fp32_to_fp16_row(values->data(), half.data(), static_cast<std::int64_t>(half.size()));
      ggml_backend_tensor_set(tensor, half.data(), 0, ggml_nbytes(tensor));
    } else {
      ggml_backend_tensor_set(tensor, values->data(), 0, ggml_nbytes(tensor));
    }
  }
  // Comes after the uploads, since packing needs the values of gate and up in place.
  const GateUpEntry entry{gate, up, &weights.gate_up};
  if (!pack_gate_up(backend, kHidden, kIntermediate, {&entry, 1}, packed_, "tiny")) {
    throw std::runtime_error("tiny layer: packing");
  }
}

DeviceLayer::~DeviceLayer() {
  packed_free(packed_);
  ggml_backend_buffer_free(buffer_);
  ggml_free(ctx_);
}

// The reset drops what an earlier graph left on the scheduler, so several runners can use one
// scheduler in turn. The context must be set up before the graph, which is created inside it.
GraphRunner::GraphRunner(ggml_backend_sched_t sched)
    : sched_(sched),
      ctx_(ggml_init(
          ggml_init_params{512 * ggml_tensor_overhead() + ggml_graph_overhead_custom(1024, false), nullptr, true})),
      graph_(ggml_new_graph_custom(ctx_, 1024, false)) {
  ggml_backend_sched_reset(sched_);
}

GraphRunner::~GraphRunner() {
  // Done before the context is freed, so the scheduler lets go of the graph while its tensors
  // still exist.
  ggml_backend_sched_reset(sched_);
  ggml_free(ctx_);
}

ggml_tensor* GraphRunner::input(ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2, std::int64_t ne3,
                                const void* data, std::size_t bytes) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx_, type, ne0, ne1, ne2, ne3);
  ggml_set_input(t);
  const auto* begin = static_cast<const std::uint8_t*>(data);
  // Keeps its own copy of the bytes, because callers pass temporaries and the upload waits until
  // run(). The byte count must match the tensor's size.
  uploads_.emplace_back(t, std::vector<std::uint8_t>(begin, begin + bytes));
  return t;
}

// The rows are laid out one after another, so there must be ne1 * ne2 of them, each kHidden wide.
ggml_tensor* GraphRunner::hidden(const Matrix& tokens, std::int64_t ne1, std::int64_t ne2) {
  std::vector<float> flat;
  for (const std::vector<float>& token : tokens) {
    flat.insert(flat.end(), token.begin(), token.end());
  }
  return input(GGML_TYPE_F32, kHidden, ne1, ne2, 1, flat.data(), flat.size() * sizeof(float));
}

ggml_tensor* GraphRunner::i32(const std::vector<std::int32_t>& values) {
  return input(GGML_TYPE_I32, static_cast<std::int64_t>(values.size()), 1, 1, 1, values.data(),
               values.size() * sizeof(std::int32_t));
}

ggml_tensor* GraphRunner::i64(const std::vector<std::int64_t>& values, std::int64_t ne0, std::int64_t ne1) {
  return input(GGML_TYPE_I64, ne0, ne1, 1, 1, values.data(), values.size() * sizeof(std::int64_t));
}

ggml_tensor* GraphRunner::mask(ggml_type type, std::int64_t keys, const std::vector<std::vector<std::int32_t>>& open) {
  // Taken from the first utterance, so `open` must not be empty and all utterances need the same
  // number of queries.
  const std::size_t queries = open.front().size();
  std::vector<float> values;
  for (const std::vector<std::int32_t>& utterance : open) {
    for (std::int32_t last : utterance) {
      for (std::int64_t j = 0; j < keys; ++j) {
        // The mask is added to the attention scores, where minus infinity turns into weight 0.
        // With 5 keys and last = 2 a row reads 0, 0, 0, -inf, -inf; last = -1 would close every
        // key.
        values.push_back(j <= last ? 0.0f : -INFINITY);
      }
    }
  }
  const auto batch = static_cast<std::int64_t>(open.size());
  if (type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(values.size());
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<std::int64_t>(half.size()));
    return input(type, keys, static_cast<std::int64_t>(queries), 1, batch, half.data(),
                 half.size() * sizeof(ggml_fp16_t));
  }
  return input(type, keys, static_cast<std::int64_t>(queries), 1, batch, values.data(), values.size() * sizeof(float));
}

bool GraphRunner::run(ggml_tensor* out, std::vector<float>& values) {
  // Marked before allocation, so that the output's memory is not reused for other tensors and can
  // still be read after the computation.
  ggml_set_output(out);
  ggml_build_forward_expand(graph_, out);
  if (!ggml_backend_sched_alloc_graph(sched_, graph_)) {
    return false;
  }
  // Tensors have a buffer only after allocation, and only if the graph contains them, so each
  // declared input must be used by `out`.
  for (const auto& [tensor, bytes] : uploads_) {
    ggml_backend_tensor_set(tensor, bytes.data(), 0, bytes.size());
  }
  if (ggml_backend_sched_graph_compute(sched_, graph_) != GGML_STATUS_SUCCESS) {
    return false;
  }
  // Reads four bytes per element, so `out` must be F32.
  values.resize(static_cast<std::size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, values.data(), 0, values.size() * sizeof(float));
  return true;
}

Matrix read_cache_rows(ggml_tensor* cache, std::int64_t kvw, std::int64_t first_row, std::int64_t n_rows) {
  const std::size_t element = ggml_element_size(cache);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kvw * n_rows) * element);
  // Rows lie back to back: in an F16 cache with kvw 8, row 3 starts at byte 3 * 8 * 2 = 48.
  ggml_backend_tensor_get(cache, bytes.data(), static_cast<std::size_t>(first_row * kvw) * element, bytes.size());
  Matrix rows(static_cast<std::size_t>(n_rows), std::vector<float>(static_cast<std::size_t>(kvw)));
  for (std::int64_t r = 0; r < n_rows; ++r) {
    for (std::int64_t e = 0; e < kvw; ++e) {
      const std::size_t i = static_cast<std::size_t>(r * kvw + e);
      // Anything other than F16 is read as F32.
      if (cache->type == GGML_TYPE_F16) {
        ggml_fp16_t h;
        std::memcpy(&h, bytes.data() + i * sizeof h, sizeof h);
        rows[r][e] = ggml_fp16_to_fp32(h);
      } else {
        std::memcpy(&rows[r][e], bytes.data() + i * sizeof(float), sizeof(float));
      }
    }
  }
  return rows;
}

std::vector<float> column(const std::vector<float>& values, std::int64_t width, std::int64_t j) {
  return std::vector<float>(values.begin() + j * width, values.begin() + (j + 1) * width);
}

void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                  const std::string& what) {
  // Returns from this helper only, before the loop could read past the shorter vector; the calling
  // test is marked as failed but carries on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " element " << i;
  }
}

}  // namespace transcribe::causal_lm::testing
