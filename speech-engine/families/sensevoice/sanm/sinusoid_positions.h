#pragma once
// The sinusoidal position table the SAN-M encoders add to their scaled input.

#include <cstdint>
#include <vector>

namespace transcribe::sensevoice {

// Sets `out` to n_positions rows of dim floats. Row p - 1 holds position p (positions start at 1):
// sin(p w_i) in column i and cos(p w_i) in column dim / 2 + i, w_i = 10000^(-i / (dim / 2 - 1)).
// An odd dim leaves the last column 0; dim / 2 <= 1 or no positions give zeros only.
void sinusoid_pos_enc(std::vector<float>& out, std::int32_t dim, std::int32_t n_positions);

}  // namespace transcribe::sensevoice
