// Kernel tables of the matrix product, one per kernel family: the dot product of every weight
// type with its activation format, the activation quantisers, and the F32 GEMM pieces.
#pragma once

#include "ggml-compat/src/cpu/vec_level.h"
#include "ggml-cpu.h"

#include <cstddef>
#include <cstdint>

namespace ggml_core {

// F32 GEMM micro-kernel over one packed A panel (kc x mr, element (t, i) at ap[t*mr + i]) and one
// packed B panel (kc x nr, element (t, j) at bp[t*nr + j]):
//   c[j*ldc + i] = (accumulate ? c[j*ldc + i] : 0) + sum over t in order of ap(t, i) * bp(t, j)
// Each output lane is its own chain of fused multiply-adds started from zero, so the value does
// not depend on where the tile sits in the matrix.
using GemmMicroKernel = void (*)(int64_t kc, const float* ap, const float* bp, float* c, int64_t ldc, bool accumulate);

// n elements of a plain type converted to float; for activations of F16 / BF16 weights the
// round variants take floats through the narrow type and back, as the dot would see them.
using WidenRow = void (*)(const void* src, float* dst, int64_t n);
using RoundRow = void (*)(const float* src, float* dst, int64_t n);

struct GemmKernels {
  int mr = 0;  // rows of A per micro-tile (vector direction); 0 means no GEMM in this family
  int nr = 0;  // rows of B per micro-tile
  GemmMicroKernel micro = nullptr;
  WidenRow widen_f16 = nullptr;
  WidenRow widen_bf16 = nullptr;
  RoundRow round_f16 = nullptr;
  RoundRow round_bf16 = nullptr;
};

// s[r] = the family's vec_dot of weight row r (at x + r * bx bytes) with the activation row y, for
// r < nr, bit for bit: several rows per call so their independent chains overlap.
using RowsDot = void (*)(int n, float* s, const void* x, size_t bx, const void* y, int nr);

// s[j * ldc + r] = the family's vec_dot of weight row r (at x + r * bx bytes) with activation row j
// (at y + j * by bytes), for r < nr and j < nc, bit for bit: a block of outputs per call, so each
// weight row's loads, absolute values and signs serve several activation rows.
using TileDot = void (*)(int n, float* s, size_t ldc, const void* x, size_t bx, const void* y, size_t by, int nr,
                         int nc);

// Q8_0's four-row dot against one row at a time in whisper decode steps on an AVX-512 server
// core (base and tiny sizes, fastest of ten runs, medians of five or six rounds): at one thread
// one row at a time took 0.84 to 0.96 of the four rows' time, at four threads 0.90 to 1.16. The
// AVX2 family takes the same rule unmeasured.
inline constexpr int kQ8_0RowsDotMatVecMinThreads = 2;

struct MulMatKernels {
  ggml_vec_dot_t vec_dot[GGML_TYPE_COUNT]{};  // by weight type
  RowsDot rows_dot[GGML_TYPE_COUNT]{};        // by weight type; NULL: vec_dot row by row
  TileDot tile_dot[GGML_TYPE_COUNT]{};        // by weight type; NULL: rows_dot per activation row
  // By weight type: a mat-vec on fewer threads than this takes vec_dot row by row instead of
  // rows_dot (0: never). Both give the same bits; see rows_dot_pays.
  int rows_dot_mat_vec_min_threads[GGML_TYPE_COUNT]{};
  ggml_from_float_t quantize[GGML_TYPE_COUNT]{};  // activation quantisers, by activation type
  GemmKernels gemm;
};

// The table of vector family `level`; levels the processor lacks are never asked for.
const MulMatKernels& mul_mat_kernels(VecLevel level);

// For callers outside a graph computation (the CPU type traits), which have no ComputeParams.
inline const MulMatKernels& active_mul_mat_kernels() { return mul_mat_kernels(vec_level_active()); }

// Each family fills in what it has over the family below it.
void install_portable_kernels(MulMatKernels& k);
void install_avx2_kernels(MulMatKernels& k);
void install_avx512_kernels(MulMatKernels& k);
void install_avx2_gemm(GemmKernels& k);
void install_avx512_gemm(GemmKernels& k);

}  // namespace ggml_core
