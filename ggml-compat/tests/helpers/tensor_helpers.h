// Shared test helpers: owned contexts, random fills, logical-order reads, graph computation.
#pragma once

#include "ggml-cpu.h"
#include "ggml.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ggml_test {

struct ContextDeleter {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using ContextPtr = std::unique_ptr<ggml_context, ContextDeleter>;

// How a test input is laid out in memory.
enum class Layout {
  Contiguous,
  Permuted,    // dims 1 and 2 swapped in memory (rows stay packed)
  Transposed,  // dims 0 and 1 swapped in memory (elements of a row are strided)
};

const char* layout_name(Layout layout);

// A tensor of logical shape ne with the given memory layout (a view of a fresh base when not
// contiguous), filled with uniform values from seed.
ggml_tensor* make_input(ggml_context* ctx, ggml_type type, const int64_t (&ne)[4], Layout layout, uint32_t seed,
                        float lo = -1.0f, float hi = 1.0f);

// A context with its own memory (tensors get data).
ContextPtr make_context(size_t mem_size = 64u << 20, bool no_alloc = false);

// Deterministic pseudo-random values in [lo, hi), written in logical order (any strides).
// Works for F32, F16, BF16 (values rounded to the type) and I32 (truncated).
void fill_uniform(ggml_tensor* t, uint32_t seed, float lo = -1.0f, float hi = 1.0f);
void fill_values(ggml_tensor* t, const std::vector<float>& values);
// A contiguous tensor of any type (quantised ones too): uniform values in [-1, 1) through the
// type's quantiser, row after row.
void fill_quantized(ggml_tensor* t, uint32_t seed);

// Element (i0, i1, i2, i3) of an F32 / F16 / BF16 / I32 tensor, honouring its strides.
double get_element(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3);
void set_element(ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3, double value);

// All elements in logical order (dim 0 fastest).
std::vector<double> read_all(const ggml_tensor* t);

// Raw bytes of a contiguous tensor.
std::vector<uint8_t> raw_bytes(const ggml_tensor* t);

// Builds a graph ending in out and computes it with n_threads (through a fresh thread pool
// when use_pool is set). Returns the status.
ggml_status compute(ggml_context* ctx, ggml_tensor* out, int n_threads, bool use_pool = false);

// Computes the graph of out with 1, 2 and 7 threads and reports whether all gave the same bytes.
// The inputs must not be overwritten by the graph (no in-place operations).
bool same_bits_for_thread_counts(ggml_context* ctx, ggml_tensor* out);

// Largest |a - b| / (abs_tol + rel_tol * |b|); at most 1 means within tolerance.
double worst_error_ratio(const std::vector<double>& actual, const std::vector<double>& expected, double abs_tol,
                         double rel_tol);

// The values of a row after a round trip through the given type's CPU quantiser and a decoder
// written from the block layouts (independent of the library's dequantisers).
std::vector<double> through_activation_format(ggml_type vec_dot_type, const std::vector<float>& row);

// Decodes blocks of a quantised type from their bytes, following the documented layouts.
std::vector<double> decode_blocks(ggml_type type, const uint8_t* data, int64_t n);

}  // namespace ggml_test
