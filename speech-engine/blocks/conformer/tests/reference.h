#pragma once
// Plain loop computations of the conformer encoder's stages, written from their definitions
// (no graph, no reshapes), in ggml's element order: index i0 + ne0 * (i1 + ne1 * (i2 + ne2 * i3)).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace transcribe::conformer_test {

struct Host {
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  std::vector<float> v;

  Host() = default;
  Host(std::array<std::int64_t, 4> shape, std::vector<float> values);
  static Host zeros(std::array<std::int64_t, 4> shape);

  float& at(std::int64_t i0, std::int64_t i1 = 0, std::int64_t i2 = 0, std::int64_t i3 = 0);
  float at(std::int64_t i0, std::int64_t i1 = 0, std::int64_t i2 = 0, std::int64_t i3 = 0) const;
};

// y = W x + b per frame: w [in, out], x [in, T, N] -> [out, T, N]; b may be empty.
Host linear(const Host& w, const std::vector<float>& b, const Host& x);
// Layer norm over ne0 with epsilon 1e-5, times w (+ b when not empty).
Host layer_norm(const Host& x, const std::vector<float>& w, const std::vector<float>& b);
Host add(const Host& a, const Host& b);
float silu(float x);
float sigmoid(float x);

// x + 0.5 down(silu(up(layer_norm(x)))).
struct FfnRef {
  std::vector<float> norm_w, norm_b;
  Host up_w;
  std::vector<float> up_b;
  Host down_w;
  std::vector<float> down_b;
};
Host ffn_half_step(const Host& x, const FfnRef& f);

// Dense 1-D convolution: kernel [K, C_in, C_out], x [T, C_in, N] -> [T_out, C_out, N].
Host conv1d(const Host& kernel, const Host& x, int stride, int padding, int dilation);
// Depthwise: kernel [K, 1, C], x [T, C, N] -> [T_out, C, N].
Host conv1d_depthwise(const Host& kernel, const Host& x, int stride, int padding, int dilation);
// 2-D convolution, kernel [KW, KH, C_in, C_out], x [W, H, C_in, N], zero padding `pad` on every side.
Host conv2d(const Host& kernel, const Host& x, int stride, int pad);
// Depthwise 2-D: kernel [KW, KH, 1, C].
Host conv2d_depthwise(const Host& kernel, const Host& x, int stride, int pad);

// Attention of one block in reference form.
struct AttentionRef {
  int n_head = 0;
  Host wq, wk, wv, wo, wpos;  // [d, d]
  std::vector<float> bq, bk, bv, bo;
  Host pos_u, pos_v;  // [head_dim, n_head]
  // Window: key j is visible from query i when -left <= j - i <= right; the positional column
  // of offset r is left + r. Without a window the column of offset r is T_q - 1 + r.
  std::optional<std::pair<int, int>> window;
  std::optional<Host> mask_a;  // additive [T_kv, T_q]
  std::optional<Host> mask_b;  // additive [T_kv, 1, 1, N]
};
// queries from q_in [d, T_q, N]; keys and values projected from kv_in [d, T_kv, N] unless
// given already projected; pos [d, P] is the embedding (projected by wpos here).
Host rel_pos_attention(const AttentionRef& a, const Host& q_in, const Host& kv_in, const Host& pos,
                       const Host* projected_keys = nullptr, const Host* projected_values = nullptr);

struct ConvModuleRef {
  Host pw1;  // [C, 2C] (a width-1 kernel's memory)
  std::vector<float> pw1_b;
  Host dw;  // [K, C]
  std::vector<float> dw_b;
  Host pw2;  // [C, C]
  std::vector<float> pw2_b;
  bool layer_norm = false;
  std::vector<float> scale, shift;  // per channel (or layer-norm weight, bias)
  int left = 0, right = 0;
  std::optional<Host> pad_mask;  // [T, 1, N] binary
  std::optional<Host> cache;     // [left, C, N] time-major left context
};
// normed [C, T, N] -> [C, T, N]; `padded_input` receives the time-major gated input with its
// left context, [left + T + right, C, N].
Host conv_module(const ConvModuleRef& m, const Host& normed, Host* padded_input = nullptr);

// Largest |a - e| / (abs_tol + rel_tol |e|): at most 1 is within tolerance.
double worst_error(const std::vector<float>& actual, const std::vector<float>& expected, double abs_tol,
                   double rel_tol);

}  // namespace transcribe::conformer_test
