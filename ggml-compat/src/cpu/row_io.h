// Reading and writing rows of plain-typed tensors as floats, honouring the element stride.
#pragma once

#include "ggml-compat/src/cpu/half_rows.h"
#include "ggml-compat/src/graph/half.h"
#include "ggml.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ggml_core {

// Types whose elements convert to and from float one by one.
inline bool is_float_like(ggml_type type) {
  return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
}

// Adds I32 to the float-like types; these four are the types load_element and store_element
// accept.
inline bool is_plain_numeric(ggml_type type) { return is_float_like(type) || type == GGML_TYPE_I32; }

// Copies F32 and I32 through memcpy, so p need not be aligned. An I32 beyond 2^24 may be rounded:
// 16777217 reads as 16777216. Other types abort.
inline float load_element(ggml_type type, const char* p) {
  switch (type) {
    case GGML_TYPE_F32: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case GGML_TYPE_F16: return half_to_float(load_u16(reinterpret_cast<const uint8_t*>(p)));
    case GGML_TYPE_BF16: return bf16_to_float(load_u16(reinterpret_cast<const uint8_t*>(p)));
    case GGML_TYPE_I32: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(v);
    }
    default: GGML_ABORT("element type %s cannot be read as float", ggml_type_name(type));
  }
}

// Counterpart of load_element, rounding to the narrower types. For I32 the value must fit the
// range and not be NaN, as the conversion is otherwise undefined.
inline void store_element(ggml_type type, char* p, float v) {
  switch (type) {
    case GGML_TYPE_F32: std::memcpy(p, &v, sizeof v); return;
    case GGML_TYPE_F16: store_u16(reinterpret_cast<uint8_t*>(p), float_to_half(v)); return;
    case GGML_TYPE_BF16: store_u16(reinterpret_cast<uint8_t*>(p), float_to_bf16(v)); return;
    case GGML_TYPE_I32: {
      const int32_t i = static_cast<int32_t>(v);  // truncation toward zero
      std::memcpy(p, &i, sizeof i);
      return;
    }
    default: GGML_ABORT("element type %s cannot be written from float", ggml_type_name(type));
  }
}

// n elements starting at row, stride nb0 of t.
inline void load_row(const ggml_tensor* t, const char* row, int64_t n, float* out) {
  // Packed floats need no conversion. memcpy requires that out and the row do not overlap.
  if (t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float)) {
    std::memcpy(out, row, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  if (t->nb[0] == sizeof(uint16_t) && (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16)) {
    const auto* h = reinterpret_cast<const uint16_t*>(row);
    t->type == GGML_TYPE_F16 ? half_to_float_row(h, out, n) : bf16_to_float_row(h, out, n);
    return;
  }
  // Strided elements, and I32 at whatever stride, are converted one by one.
  for (int64_t i = 0; i < n; ++i) {
    out[i] = load_element(t->type, row + i * t->nb[0]);
  }
}

// Mirrors load_row: a block move for packed F32, row converters for packed 16-bit types, single
// elements otherwise.
inline void store_row(const ggml_tensor* t, char* row, int64_t n, const float* in) {
  if (t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float)) {
    // memmove, unlike the memcpy in load_row, allows in to overlap the destination row.
    std::memmove(row, in, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  if (t->nb[0] == sizeof(uint16_t) && (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16)) {
    auto* h = reinterpret_cast<uint16_t*>(row);
    t->type == GGML_TYPE_F16 ? float_to_half_row(in, h, n) : float_to_bf16_row(in, h, n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    store_element(t->type, row + i * t->nb[0], in[i]);
  }
}

// Coordinates of row r (dims 1..3) of a tensor with ne1, ne2 rows per level.
inline void row_coords(int64_t r, const ggml_tensor* t, int64_t& i1, int64_t& i2, int64_t& i3) {
  // Inverts r = i1 + ne1 * (i2 + ne2 * i3). With ne1 = 3, ne2 = 2 and r = 10: i3 = 10 / 6 = 1, i2
  // = 4 / 3 = 1, i1 = 10 - 6 - 3 = 1. ne1 and ne2 must not be zero.
  i3 = r / (t->ne[1] * t->ne[2]);
  i2 = (r - i3 * t->ne[1] * t->ne[2]) / t->ne[1];
  i1 = r - i3 * t->ne[1] * t->ne[2] - i2 * t->ne[1];
}

}  // namespace ggml_core
