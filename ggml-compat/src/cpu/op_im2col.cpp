// im2col: each output row gathers one window of the input (all input channels, then kernel rows,
// then kernel columns), with zeros where the window leaves the input. Output F32 from F32 data, or
// F16 from F16 or F32 data (rounded to nearest even).
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/graph/conv_params.h"

#include <cstring>
#include <type_traits>

namespace ggml_core {

bool im2col_supported(const ggml_tensor* dst) {
  const ggml_tensor* b = dst->src[1];
  if (!ggml_is_contiguous(dst)) {
    return false;
  }
  switch (dst->type) {
    case GGML_TYPE_F32: return b->type == GGML_TYPE_F32;
    case GGML_TYPE_F16: return b->type == GGML_TYPE_F16 || b->type == GGML_TYPE_F32;
    default: return false;
  }
}

namespace {

// Columns are staged as floats this many at a time and stored with the row converters.
constexpr int64_t kStagedColumns = 512;

struct Staging {
  const ggml_tensor* dst;
  char* out;  // the output row
  float values[kStagedColumns];
  int64_t held = 0;
  int64_t col = 0;  // output column of values[0]

  void push(float v) {
    values[held++] = v;
    if (held == kStagedColumns) {
      flush();
    }
  }
  void flush() {
    store_row(dst, out + col * static_cast<int64_t>(dst->nb[0]), held, values);
    col += held;
    held = 0;
  }
};

template <typename Element>
float read(const char* p) {
  Element v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::is_same_v<Element, uint16_t>) {
    return half_to_float(v);
  } else {
    return v;
  }
}

// One output row, the element type fixed for the whole row.
template <typename Element>
void gather_row(Staging& row, const char* image, const WindowParams& w, int64_t ow, int64_t oh, int64_t ic_n,
                int64_t kh_n, int64_t kw_n, int64_t ih_n, int64_t iw_n, size_t nb_w, size_t nb_h, size_t nb_c) {
  const int64_t iw0 = ow * w.s0 - w.p0;
  for (int64_t ic = 0; ic < ic_n; ++ic) {
    const char* channel = image + ic * static_cast<int64_t>(nb_c);
    for (int64_t kh = 0; kh < kh_n; ++kh) {
      const int64_t ih = oh * w.s1 + kh * w.d1 - w.p1;
      if (ih < 0 || ih >= ih_n) {
        for (int64_t kw = 0; kw < kw_n; ++kw) row.push(0.0f);
        continue;
      }
      const char* line = channel + ih * static_cast<int64_t>(nb_h);
      for (int64_t kw = 0; kw < kw_n; ++kw) {
        const int64_t iw = iw0 + kw * w.d0;
        // one unsigned comparison tells both edges
        row.push(static_cast<uint64_t>(iw) < static_cast<uint64_t>(iw_n)
                     ? read<Element>(line + iw * static_cast<int64_t>(nb_w))
                     : 0.0f);
      }
    }
  }
  row.flush();
}

}  // namespace

void compute_im2col(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  GGML_ASSERT(im2col_supported(dst));
  const bool is_2d = get_op_param_i32(dst, kIm2colIs2dSlot) != 0;
  WindowParams w = get_window_params(dst);
  if (!is_2d) {
    w.s1 = 1;
    w.p1 = 0;
    w.d1 = 1;
  }
  // The 1-D form is the 2-D form with one input row: b [IW, IC, N] reads as [IW, 1, IC, N].
  const int64_t kw_n = a->ne[0];
  const int64_t kh_n = is_2d ? a->ne[1] : 1;
  const int64_t iw_n = b->ne[0];
  const int64_t ih_n = is_2d ? b->ne[1] : 1;
  const int64_t ic_n = is_2d ? b->ne[2] : b->ne[1];
  const size_t b_nb_w = b->nb[0];
  const size_t b_nb_h = is_2d ? b->nb[1] : 0;
  const size_t b_nb_c = is_2d ? b->nb[2] : b->nb[1];
  const size_t b_nb_n = is_2d ? b->nb[3] : b->nb[2];
  GGML_ASSERT(dst->ne[0] == ic_n * kh_n * kw_n);

  const auto* b_data = static_cast<const char*>(b->data);
  Staging row{};
  row.dst = dst;
  int64_t r0, r1;
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, dst, i1, i2, i3);
    const int64_t ow = i1;
    const int64_t oh = is_2d ? i2 : 0;
    const int64_t n = is_2d ? i3 : i2;
    row.out = row_ptr(dst, i1, i2, i3);
    row.col = 0;
    const char* image = b_data + n * static_cast<int64_t>(b_nb_n);
    if (b->type == GGML_TYPE_F32) {
      gather_row<float>(row, image, w, ow, oh, ic_n, kh_n, kw_n, ih_n, iw_n, b_nb_w, b_nb_h, b_nb_c);
    } else {
      gather_row<uint16_t>(row, image, w, ow, oh, ic_n, kh_n, kw_n, ih_n, iw_n, b_nb_w, b_nb_h, b_nb_c);
    }
  }
}

}  // namespace ggml_core
