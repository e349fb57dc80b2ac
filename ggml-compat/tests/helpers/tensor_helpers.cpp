/*
 * Creates, fills, reads, computes and compares small ggml tensors for the tests. Element access
 * goes through byte strides, and one shared walk visits elements with dimension 0 fastest, so the
 * k-th value written or read is the same logical element in every memory layout. Inputs must be
 * filled before a compute helper runs the graph, and results are read from the output tensor
 * afterwards. The block decoder stands apart: it turns raw quantised bytes into doubles without
 * calling ggml's dequantisers.
 */
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace ggml_test {

const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::Contiguous: return "contiguous";
    case Layout::Permuted: return "permuted";
    case Layout::Transposed: return "transposed";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// The context must allocate tensor data, because the fill writes through it at once.
// Non-contiguous layouts create the base with swapped dimensions, and the view swaps them back to
// ne.
ggml_tensor* make_input(ggml_context* ctx, ggml_type type, const int64_t (&ne)[4], Layout layout, uint32_t seed,
                        float lo, float hi) {
  ggml_tensor* t = nullptr;
  switch (layout) {
    case Layout::Contiguous: t = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]); break;
    case Layout::Permuted:
      // For F32 and ne {8, 3, 2, 1} the base is {8, 2, 3, 1}; the view has ne again, with nb[1] =
      // 64 and nb[2] = 32 bytes.
      t = ggml_permute(ctx, ggml_new_tensor_4d(ctx, type, ne[0], ne[2], ne[1], ne[3]), 0, 2, 1, 3);
      break;
    // For F32 and ne {8, 3, 2, 1} the base is {3, 8, 2, 1}, so neighbours in a logical row lie
    // nb[0] = 12 bytes apart.
    case Layout::Transposed: t = ggml_transpose(ctx, ggml_new_tensor_4d(ctx, type, ne[1], ne[0], ne[2], ne[3])); break;
  }
  // Filling through the view rather than the base gives equal logical values for equal seeds,
  // whatever the layout.
  fill_uniform(t, seed, lo, hi);
  return t;
}

ContextPtr make_context(size_t mem_size, bool no_alloc) {
  ggml_init_params params{mem_size, nullptr, no_alloc};
  return ContextPtr(ggml_init(params));
}

namespace {

char* address(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
  return static_cast<char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// The loop order is what ties a running counter or random draw to an element, so changing it
// changes every seeded input and the order of read_all.
template <typename Fn>
void for_each_index(const ggml_tensor* t, Fn fn) {
  for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
      for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
        for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
          fn(i0, i1, i2, i3);
        }
      }
    }
  }
}

}  // namespace

double get_element(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
  const char* p = address(t, i0, i1, i2, i3);
  switch (t->type) {
    case GGML_TYPE_F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case GGML_TYPE_F16: {
      ggml_fp16_t h;
      std::memcpy(&h, p, 2);
      return ggml_fp16_to_fp32(h);
    }
    case GGML_TYPE_BF16: {
      ggml_bf16_t b;
      std::memcpy(&b, p, 2);
      return ggml_bf16_to_fp32(b);
    }
    case GGML_TYPE_I32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: throw std::invalid_argument("get_element: unsupported type");
  }
}

// Floating types go through float first, then round to their own precision. I32 truncates toward
// zero: 2.7 becomes 2 and -0.9 becomes 0, so integer inputs need a range wider than the default
// [-1, 1).
void set_element(ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3, double value) {
  char* p = address(t, i0, i1, i2, i3);
  switch (t->type) {
    case GGML_TYPE_F32: {
      const auto v = static_cast<float>(value);
      std::memcpy(p, &v, 4);
      return;
    }
    case GGML_TYPE_F16: {
      const ggml_fp16_t h = ggml_fp32_to_fp16(static_cast<float>(value));
      std::memcpy(p, &h, 2);
      return;
    }
    case GGML_TYPE_BF16: {
      const ggml_bf16_t b = ggml_fp32_to_bf16(static_cast<float>(value));
      std::memcpy(p, &b, 2);
      return;
    }
    case GGML_TYPE_I32: {
      const auto v = static_cast<int32_t>(value);
      std::memcpy(p, &v, 4);
      return;
    }
    default: throw std::invalid_argument("set_element: unsupported type");
  }
}

void fill_uniform(ggml_tensor* t, uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set_element(t, i0, i1, i2, i3, dist(rng)); });
}

// at() throws when values is shorter than the tensor; surplus values are ignored.
void fill_values(ggml_tensor* t, const std::vector<float>& values) {
  size_t k = 0;
  for_each_index(
      t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set_element(t, i0, i1, i2, i3, values.at(k++)); });
}

void fill_quantized(ggml_tensor* t, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
  for (float& v : values) {
    v = dist(rng);
  }
  // Rows are written packed from the start of the data, and ne[0] must be a multiple of the type's
  // block size.
  ggml_quantize_chunk(t->type, values.data(), t->data, 0, ggml_nrows(t), t->ne[0], nullptr);
}

std::vector<double> read_all(const ggml_tensor* t) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(ggml_nelements(t)));
  for_each_index(
      t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { out.push_back(get_element(t, i0, i1, i2, i3)); });
  return out;
}

std::vector<uint8_t> raw_bytes(const ggml_tensor* t) {
  const auto* p = static_cast<const uint8_t*>(t->data);
  return std::vector<uint8_t>(p, p + ggml_nbytes(t));
}

// The graph is allocated inside ctx, so each call uses up more of the context's memory.
ggml_status compute(ggml_context* ctx, ggml_tensor* out, int n_threads, bool use_pool) {
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  if (!use_pool) {
    return ggml_graph_compute_with_ctx(ctx, graph, n_threads);
  }
  ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
  ggml_threadpool* pool = ggml_threadpool_new(&params);
  // The plan carries the pool, so the pool must exist before planning and may be freed only after
  // the compute returns.
  ggml_cplan plan = ggml_graph_plan(graph, n_threads, pool);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  const ggml_status status = ggml_graph_compute(graph, &plan);
  ggml_threadpool_free(pool);
  return status;
}

// One graph is recomputed into the same output, so each result is copied out before the next run
// overwrites it. On success, out holds the 7-thread result, which callers can still read. A failed
// compute also returns false.
bool same_bits_for_thread_counts(ggml_context* ctx, ggml_tensor* out) {
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  std::vector<uint8_t> first;
  for (int n_threads : {1, 2, 7}) {
    // The work size can depend on the thread count, hence a new plan and buffer for each run.
    ggml_cplan plan = ggml_graph_plan(graph, n_threads, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    if (ggml_graph_compute(graph, &plan) != GGML_STATUS_SUCCESS) {
      return false;
    }
    std::vector<uint8_t> bytes = raw_bytes(out);
    if (first.empty()) {
      first = bytes;
    } else if (bytes != first) {
      return false;
    }
  }
  return true;
}

// With both tolerances 0.001, actual 2.001 against expected 2 gives 0.001 / 0.003, about 0.33.
// Differing lengths, or a NaN on one side only, give infinity.
double worst_error_ratio(const std::vector<double>& actual, const std::vector<double>& expected, double abs_tol,
                         double rel_tol) {
  if (actual.size() != expected.size()) {
    return INFINITY;
  }
  double worst = 0.0;
  for (size_t i = 0; i < actual.size(); ++i) {
    const double err = std::fabs(actual[i] - expected[i]);
    const double ratio = err / (abs_tol + rel_tol * std::fabs(expected[i]));
    if (std::isnan(actual[i]) != std::isnan(expected[i])) {
      return INFINITY;
    }
    // NaN on both sides counts as agreement; its ratio is NaN and must stay out of the maximum.
    if (!std::isnan(ratio)) {
      worst = std::max(worst, ratio);
    }
  }
  return worst;
}

namespace {

// Reads a half-precision number from bytes that need not be aligned; it does not divide by two.
double half(const uint8_t* p) {
  ggml_fp16_t h;
  std::memcpy(&h, p, 2);
  return ggml_fp16_to_fp32(h);
}

}  // namespace

// Only whole blocks are decoded: n = 70 with 32-element blocks yields 64 values.
std::vector<double> decode_blocks(ggml_type type, const uint8_t* data, int64_t n) {
  std::vector<double> out;
  const int64_t blck = ggml_blck_size(type);
  const size_t bytes = ggml_type_size(type);
  for (int64_t b = 0; b < n / blck; ++b) {
    const uint8_t* q = data + b * bytes;
    switch (type) {
      case GGML_TYPE_Q8_0:
      case GGML_TYPE_Q8_1: {
        // Q8_0 puts its quants right after the 2-byte scale; Q8_1 has a second 2-byte field
        // between them, which decoding doesn't need. A scale of 0.5 and a quant of -3 give -1.5.
        const int off = type == GGML_TYPE_Q8_0 ? 2 : 4;
        for (int j = 0; j < 32; ++j) {
          out.push_back(static_cast<int8_t>(q[off + j]) * half(q));
        }
        break;
      }
      // The scale is a full float here, and the group sums after the 256 quants are skipped by the
      // block stride.
      case GGML_TYPE_Q8_K: {
        float d;
        std::memcpy(&d, q, 4);
        for (int j = 0; j < 256; ++j) {
          out.push_back(static_cast<double>(d) * static_cast<int8_t>(q[4 + j]));
        }
        break;
      }
      case GGML_TYPE_F16: out.push_back(half(q)); break;
      case GGML_TYPE_BF16: {
        ggml_bf16_t v;
        std::memcpy(&v, q, 2);
        out.push_back(ggml_bf16_to_fp32(v));
        break;
      }
      case GGML_TYPE_F32: {
        float v;
        std::memcpy(&v, q, 4);
        out.push_back(v);
        break;
      }
      default: throw std::invalid_argument("decode_blocks: unsupported type");
    }
  }
  return out;
}

// Shows the activations as a dot product of that type sees them, quantisation error included. The
// row length must be a multiple of the block size.
std::vector<double> through_activation_format(ggml_type vec_dot_type, const std::vector<float>& row) {
  const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(vec_dot_type);
  std::vector<uint8_t> bytes(ggml_row_size(vec_dot_type, static_cast<int64_t>(row.size())));
  traits->from_float(row.data(), bytes.data(), static_cast<int64_t>(row.size()));
  return decode_blocks(vec_dot_type, bytes.data(), static_cast<int64_t>(row.size()));
}

}  // namespace ggml_test
