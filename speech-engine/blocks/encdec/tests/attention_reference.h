#pragma once
// Plain loop computations the attention builders are checked against, independent of the graph.
// Matrices are stored the runtime's way: a [d_in, d_out] weight holds output row o at
// w[o * d_in .. o * d_in + d_in - 1]; activations [d, n] hold column t at x[t * d ..].

#include <cstdint>
#include <vector>

namespace transcribe::encdec_test {

// y = w · x + b for n columns; an empty b adds nothing.
std::vector<float> linear(const std::vector<float>& w, const std::vector<float>& b, const std::vector<float>& x,
                          int d_in, int d_out, int n);

// Multi-head soft-max attention of n_q queries over n_kv positions. q is [d, n_q]; keys and values
// are [d, n_kv] with head h at elements h * head_dim of each position; mask is empty or n_q rows
// of n_kv additive values. A query whose keys are all masked gives zeros.
std::vector<float> attention(const std::vector<float>& q, const std::vector<float>& keys,
                             const std::vector<float>& values, const std::vector<float>& mask, int d, int n_head,
                             int n_q, int n_kv);

// Every value rounded to the nearest F16 value.
std::vector<float> round_to_f16(std::vector<float> values);

// Additive mask rows: row t lets query t see positions 0 .. visible[t] - 1 of n_kv.
std::vector<float> prefix_mask(const std::vector<int>& visible, int n_kv);

// Largest absolute difference (infinity when the sizes differ).
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace transcribe::encdec_test
