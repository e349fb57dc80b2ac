// op_params layouts shared by the padding and convolution builders and their kernels.
#pragma once

#include "ggml-compat/src/graph/tensor_impl.h"

namespace ggml_core {

// Slots 0-5 of IM2COL and CONV_2D_DW: stride, padding and dilation, dimension 0 then 1.
struct WindowParams {
  int s0, s1;
  int p0, p1;
  int d0, d1;
};

inline void set_window_params(ggml_tensor* t, const WindowParams& w) {
  const int32_t values[6] = {w.s0, w.s1, w.p0, w.p1, w.d0, w.d1};
  for (int i = 0; i < 6; ++i) {
    set_op_param_i32(t, i, values[i]);
  }
}

inline WindowParams get_window_params(const ggml_tensor* t) {
  return {get_op_param_i32(t, 0), get_op_param_i32(t, 1), get_op_param_i32(t, 2),
          get_op_param_i32(t, 3), get_op_param_i32(t, 4), get_op_param_i32(t, 5)};
}

// IM2COL: 1 for the 2-D form.
inline constexpr int kIm2colIs2dSlot = 6;

// PAD: slots 0-7 hold the left and right pads of dimensions 0 to 3, then the wrap-around flag.
inline constexpr int kPadCircularSlot = 8;

}  // namespace ggml_core
