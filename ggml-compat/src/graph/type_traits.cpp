// The element-type table: names, block sizes, converters; quantisation entry points.
#include "ggml-compat/src/graph/half.h"
#include "ggml-compat/src/graph/quants.h"
#include "ggml-compat/src/graph/tensor_impl.h"

using namespace ggml_core;

namespace {

// This wrapper and the three below give the typed row converters the void-pointer signature that
// the table's function pointers require.
void f16_to_float(const void* x, float* y, int64_t k) {
  ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(x), y, k);
}

void f16_from_float(const float* x, void* y, int64_t k) { ggml_fp32_to_fp16_row(x, static_cast<ggml_fp16_t*>(y), k); }

void bf16_to_float(const void* x, float* y, int64_t k) {
  ggml_bf16_to_fp32_row(static_cast<const ggml_bf16_t*>(x), y, k);
}

void bf16_from_float(const float* x, void* y, int64_t k) {
  ggml_fp32_to_bf16_row_ref(x, static_cast<ggml_bf16_t*>(y), k);
}

using Traits = ggml_type_traits;

// Types outside the supported set keep their name but no block size, so every use of them fails.
constexpr Traits unsupported(const char* name) { return Traits{name, 0, 0, 0, false, nullptr, nullptr}; }

// Indexed directly by the ggml_type value, so row order is part of the contract and retired
// numbers need placeholder rows. A null converter means no conversion through the table: f32 is
// copied by ggml_quantize_chunk instead, and Q8_1 can be written but has no to_float entry. Check
// for null before calling either pointer.
const Traits kTraits[GGML_TYPE_COUNT] = {
    /* F32 */ {"f32", 1, 0, 4, false, nullptr, nullptr},
    /* F16 */ {"f16", 1, 0, 2, false, f16_to_float, f16_from_float},
    /* Q4_0 */ {"q4_0", kQK, 0, kQ4_0Bytes, true, dequantize_row_q4_0, quantize_row_q4_0_ref},
    /* Q4_1 */ {"q4_1", kQK, 0, kQ4_1Bytes, true, dequantize_row_q4_1, quantize_row_q4_1_ref},
    /* 4 */ {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr},
    /* 5 */ {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr},
    /* Q5_0 */ {"q5_0", kQK, 0, kQ5_0Bytes, true, dequantize_row_q5_0, quantize_row_q5_0_ref},
    /* Q5_1 */ {"q5_1", kQK, 0, kQ5_1Bytes, true, dequantize_row_q5_1, quantize_row_q5_1_ref},
    /* Q8_0 */ {"q8_0", kQK, 0, kQ8_0Bytes, true, dequantize_row_q8_0, quantize_row_q8_0_ref},
    /* Q8_1 */ {"q8_1", kQK, 0, kQ8_1Bytes, true, nullptr, quantize_row_q8_1_ref},
    /* Q2_K */ {"q2_K", kQKK, 0, kQ2_KBytes, true, dequantize_row_q2_K, quantize_row_q2_K_ref},
    /* Q3_K */ {"q3_K", kQKK, 0, kQ3_KBytes, true, dequantize_row_q3_K, quantize_row_q3_K_ref},
    /* Q4_K */ {"q4_K", kQKK, 0, kQ4_KBytes, true, dequantize_row_q4_K, quantize_row_q4_K_ref},
    /* Q5_K */ {"q5_K", kQKK, 0, kQ5_KBytes, true, dequantize_row_q5_K, quantize_row_q5_K_ref},
    /* Q6_K */ {"q6_K", kQKK, 0, kQ6_KBytes, true, dequantize_row_q6_K, quantize_row_q6_K_ref},
    /* Q8_K */ {"q8_K", kQKK, 0, kQ8_KBytes, true, nullptr, nullptr},
    /* IQ2_XXS */ unsupported("iq2_xxs"),
    /* IQ2_XS */ unsupported("iq2_xs"),
    /* IQ3_XXS */ unsupported("iq3_xxs"),
    /* IQ1_S */ unsupported("iq1_s"),
    /* IQ4_NL */ unsupported("iq4_nl"),
    /* IQ3_S */ unsupported("iq3_s"),
    /* IQ2_S */ unsupported("iq2_s"),
    /* IQ4_XS */ unsupported("iq4_xs"),
    /* I8 */ {"i8", 1, 0, 1, false, nullptr, nullptr},
    /* I16 */ {"i16", 1, 0, 2, false, nullptr, nullptr},
    /* I32 */ {"i32", 1, 0, 4, false, nullptr, nullptr},
    /* I64 */ {"i64", 1, 0, 8, false, nullptr, nullptr},
    /* F64 */ {"f64", 1, 0, 8, false, nullptr, nullptr},
    /* IQ1_M */ unsupported("iq1_m"),
    /* BF16 */ {"bf16", 1, 0, 2, false, bf16_to_float, bf16_from_float},
    /* 31 */ {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr},
    /* 32 */ {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr},
    /* 33 */ {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr},
    /* TQ1_0 */ unsupported("tq1_0"),
    /* TQ2_0 */ unsupported("tq2_0"),
    /* 36 */ {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr},
    /* 37 */ {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr},
    /* 38 */ {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr},
    /* MXFP4 */ unsupported("mxfp4"),
    /* NVFP4 */ unsupported("nvfp4"),
    /* Q1_0 */ unsupported("q1_0"),
    /* Q2_0 */ unsupported("q2_0"),
};

const Traits& traits_of(ggml_type type) {
  // Guards only the index. Placeholder and unsupported types pass and yield sizes of 0;
  // type_is_valid is the test that rejects them.
  GGML_ASSERT(type >= 0 && type < GGML_TYPE_COUNT);
  return kTraits[type];
}

}  // namespace

namespace ggml_core {

// The range tests must precede the table lookup; short-circuiting keeps an out-of-range value from
// indexing kTraits.
bool type_is_valid(ggml_type type) { return type >= 0 && type < GGML_TYPE_COUNT && kTraits[type].blck_size != 0; }

}  // namespace ggml_core

extern "C" {

// Points into the static table, so the result stays valid for the whole run and must not be freed.
const struct ggml_type_traits* ggml_get_type_traits(enum ggml_type type) { return &traits_of(type); }

// Gives 0 for unsupported types, so check type_is_valid before dividing by the result.
int64_t ggml_blck_size(enum ggml_type type) { return traits_of(type).blck_size; }

size_t ggml_type_size(enum ggml_type type) { return traits_of(type).type_size; }

size_t ggml_row_size(enum ggml_type type, int64_t ne) {
  const Traits& t = traits_of(type);
  // Has to precede the modulo, which would divide by zero for an unsupported type.
  GGML_ASSERT(t.blck_size != 0);
  GGML_ASSERT(ne % t.blck_size == 0);
  // Whole blocks times bytes per block: 64 elements of Q4_0 are 2 * 18 = 36 bytes.
  return t.type_size * static_cast<size_t>(ne / t.blck_size);
}

const char* ggml_type_name(enum ggml_type type) {
  // Falls back to a fixed string instead of asserting, unlike the other queries, so it can name a
  // bad type in an error message.
  return type >= 0 && type < GGML_TYPE_COUNT ? kTraits[type].type_name : "NONE";
}

bool ggml_is_quantized(enum ggml_type type) { return traits_of(type).is_quantized; }

// Does nothing, and neither does ggml_quantize_free; ggml_quantize_chunk does not depend on either
// having been called.
void ggml_quantize_init(enum ggml_type type) { GGML_UNUSED(type); }

void ggml_quantize_free(void) {}

bool ggml_quantize_requires_imatrix(enum ggml_type type) {
  // only the importance-matrix types need one, and none of them is supported here
  GGML_UNUSED(type);
  return false;
}

size_t ggml_quantize_chunk(enum ggml_type type, const float* src, void* dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float* imatrix) {
  GGML_UNUSED(imatrix);
  // start is an element index, not a row index, and must fall on a row boundary.
  GGML_ASSERT(n_per_row > 0 && start % n_per_row == 0);
  const size_t row_size = ggml_row_size(type, n_per_row);
  const int64_t start_row = start / n_per_row;
  // src and dst are the bases of the whole data, and the offset is applied here. With Q4_0, 64
  // elements per row and start = 128, reading begins at src + 128 and writing at dst + 2 * 36 = 72
  // bytes. Calls for separate row ranges therefore write to separate parts of dst.
  char* out = static_cast<char*>(dst) + static_cast<size_t>(start_row) * row_size;
  const float* in = src + start;
  // f32 has no from_float entry in the table, so without this branch it would fail the assertion
  // below.
  if (type == GGML_TYPE_F32) {
    std::memcpy(out, in, static_cast<size_t>(nrows) * row_size);
    return static_cast<size_t>(nrows) * row_size;
  }
  const ggml_from_float_t quantize = traits_of(type).from_float_ref;
  // Stops types that have a size but no quantiser, such as Q8_K and the integer types.
  GGML_ASSERT(quantize != nullptr);
  // Works row by row; ggml_row_size has already checked that a row is a whole number of blocks, so
  // no block spans two rows.
  for (int64_t r = 0; r < nrows; ++r) {
    quantize(in + r * n_per_row, out + static_cast<size_t>(r) * row_size, n_per_row);
  }
  // Bytes written by this call alone, without the offset for start, so callers can add up the
  // results of several chunks.
  return static_cast<size_t>(nrows) * row_size;
}

}  // extern "C"
