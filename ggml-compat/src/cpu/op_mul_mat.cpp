// Matrix product: each output element is one complete dot product of a row of src0 (the weights)
// with a row of src1 converted to src0's activation format, so any thread split gives the same
// bits. Many activation rows of a plain float type go through the packed GEMM; everything else
// through the dot product of the kernel family in use, in tiles that keep rows in cache.
#include "ggml-compat/src/cpu/gemm_f32.h"
#include "ggml-compat/src/cpu/mm_kernels.h"
#include "ggml-compat/src/cpu/mm_tiles.h"
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include "ggml-cpu.h"

#include <algorithm>

namespace ggml_core {

namespace {

// A tile of the dot-product path: this many src0 rows against this many src1 rows, so both sets
// stay in the first-level cache while they are reused. With a single block of src1 rows (a
// mat-vec) nothing is reused and bigger tiles keep the claims rare.
constexpr int64_t kTileRowsA = 16;
constexpr int64_t kTileRowsAMatVec = 64;
constexpr int64_t kTileRowsB = 16;
// The tile kernels take activation rows three at a time: blocks of 15 leave none over for the
// slower single-row pass, and a 30 s window's 1,500 rows are 100 whole blocks.
constexpr int64_t kTileRowsBTiled = 15;
// A mat-vec tile grows towards this many weight bytes, as long as every thread still gets several
// tiles: each tile is a fresh stream for the prefetchers, and short streams of compact types
// (a Q4_K row is under 300 bytes) leave threads waiting on memory.
constexpr int64_t kMatVecTileBytes = int64_t{64} << 10;
constexpr int64_t kMatVecTilesPerThread = 4;
// The dot path's shared area starts with its tile counters (either kind), then the converted rows.
constexpr size_t kDotsHeaderBytes = std::max(TileQueue::kBytes, HomedTiles::kBytes);
// Activations up to this many values are converted whole by every part of the product for itself,
// so the product runs in one stage: a decoder step's row (384 to 2,048 values) converts in less
// time than the threads take to meet between two stages.
constexpr int64_t kOwnConversionMaxValues = 4096;

int64_t mat_vec_tile_rows(const ggml_tensor* a, int nth) {
  const auto row_bytes = static_cast<int64_t>(ggml_row_size(a->type, a->ne[0]));
  const int64_t by_bytes = row_bytes > 0 ? kMatVecTileBytes / row_bytes : kTileRowsAMatVec;
  const int64_t by_share = a->ne[1] * a->ne[2] * a->ne[3] / (kMatVecTilesPerThread * nth);
  // whole cache lines of outputs per tile: from a line-aligned output row, neighbouring tiles of two
  // threads do not write into one line
  constexpr int64_t kOutputsPerLine = 64 / sizeof(float);
  return std::max(kTileRowsAMatVec, std::min(by_bytes, by_share)) / kOutputsPerLine * kOutputsPerLine;
}

// A rows dot reads several weight rows side by side. In a mat-vec (one activation row per matrix)
// each weight row is read once, from memory rather than cache in a model's pass, and for some
// types on few threads one row at a time then streams faster. With several activation rows the
// weight rows are reused from the first-level cache and the rows dot pays.
bool rows_dot_pays(ggml_type type, int64_t ne11, int nth, const MulMatKernels& k) {
  return ne11 > 1 || nth >= k.rows_dot_mat_vec_min_threads[type];
}

bool needs_conversion(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  return b->type != ggml_get_type_traits_cpu(a->type)->vec_dot_type;
}

bool use_gemm(const ggml_tensor* dst, const MulMatKernels& k) { return k.gemm.mr > 0 && gemm_suits(dst); }

// The activation quantiser of the family, or the traits' conversion for the plain types.
ggml_from_float_t activation_converter(ggml_type vec_dot_type, const MulMatKernels& k) {
  if (k.quantize[vec_dot_type] != nullptr) {
    return k.quantize[vec_dot_type];
  }
  return ggml_get_type_traits_cpu(vec_dot_type)->from_float;
}

// Bytes of src1's rows in the activation format.
size_t converted_bytes(const ggml_tensor* dst) {
  const ggml_tensor* b = dst->src[1];
  const ggml_type vec_dot_type = ggml_get_type_traits_cpu(dst->src[0]->type)->vec_dot_type;
  return ggml_row_size(vec_dot_type, b->ne[0]) * static_cast<size_t>(ggml_nrows(b));
}

// A product of one block of src1 rows (tiles claimed through homed counters) whose activations
// are used in place or are few enough for every part to convert them alone needs no stage before
// its dots: the counters come zeroed from the graph compute.
bool runs_in_one_stage(const ggml_tensor* dst) {
  const ggml_tensor* b = dst->src[1];
  if (gemm_suits(dst) || b->ne[1] > kTileRowsB) {
    return false;
  }
  return !needs_conversion(dst) || ggml_nelements(b) <= kOwnConversionMaxValues;
}

// Blocks [u0, u1) of src1's rows, counted over all rows, in the activation format into
// `converted`; every block is quantised on its own, so the bytes do not depend on the split.
void convert_blocks(const ggml_tensor* dst, const MulMatKernels& k, int64_t u0, int64_t u1, char* converted) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int64_t n_k = a->ne[0];
  const int64_t ne11 = b->ne[1], ne12 = b->ne[2];
  const ggml_type vec_dot_type = ggml_get_type_traits_cpu(a->type)->vec_dot_type;
  const ggml_from_float_t convert = activation_converter(vec_dot_type, k);
  const size_t row_size = ggml_row_size(vec_dot_type, n_k);
  const int64_t block = ggml_blck_size(vec_dot_type);
  const int64_t blocks_per_row = n_k / block;
  const size_t block_bytes = ggml_type_size(vec_dot_type);
  while (u0 < u1) {
    const int64_t r = u0 / blocks_per_row;
    const int64_t first = u0 - r * blocks_per_row;
    const int64_t count = std::min(u1 - u0, blocks_per_row - first);
    const int64_t i13 = r / (ne11 * ne12);
    const int64_t i12 = (r - i13 * ne11 * ne12) / ne11;
    const int64_t i11 = r - i13 * ne11 * ne12 - i12 * ne11;
    const auto* row = reinterpret_cast<const float*>(row_ptr(b, i11, i12, i13));
    convert(row + first * block,
            converted + static_cast<size_t>(r) * row_size + static_cast<size_t>(first) * block_bytes, count * block);
    u0 += count;
  }
}

int64_t activation_blocks(const ggml_tensor* dst) {
  const ggml_type vec_dot_type = ggml_get_type_traits_cpu(dst->src[0]->type)->vec_dot_type;
  return ggml_nrows(dst->src[1]) * (dst->src[0]->ne[0] / ggml_blck_size(vec_dot_type));
}

// This part's share of src1's rows in the activation format, written to the shared buffer after
// the tile counters. Split by blocks, not rows, so a mat-vec's single row is shared out too.
void convert_activations_shared(const ComputeParams& p, const ggml_tensor* dst, const MulMatKernels& k) {
  if (!needs_conversion(dst)) {
    return;
  }
  GGML_ASSERT(p.wsize >= kDotsHeaderBytes + converted_bytes(dst));
  int64_t u0, u1;
  split_range(activation_blocks(dst), p.ith, p.nth, u0, u1);
  convert_blocks(dst, k, u0, u1, static_cast<char*>(p.wdata) + kDotsHeaderBytes);
}

// The rows stage 0 converted into the shared buffer; null when they are used in place.
const char* shared_activations(const ComputeParams& p, const ggml_tensor* dst) {
  return needs_conversion(dst) ? static_cast<const char*>(p.wdata) + kDotsHeaderBytes : nullptr;
}

// All of src1's rows in the activation format, into this part's private area; null when the rows
// are used in place.
const char* convert_activations_own(const ComputeParams& p, const ggml_tensor* dst, const MulMatKernels& k) {
  if (!needs_conversion(dst)) {
    return nullptr;
  }
  GGML_ASSERT(p.scratch != nullptr && p.scratch_size >= converted_bytes(dst));
  convert_blocks(dst, k, 0, activation_blocks(dst), static_cast<char*>(p.scratch));
  return static_cast<const char*>(p.scratch);
}

// Where the dots find src1's rows in the activation format: converted rows, or src1 in place.
struct ActivationRows {
  const char* base;
  size_t nb1, nb2, nb3;
};

ActivationRows activation_rows(const ggml_tensor* dst, const char* converted) {
  const ggml_tensor* b = dst->src[1];
  if (converted == nullptr) {
    return ActivationRows{static_cast<const char*>(b->data), b->nb[1], b->nb[2], b->nb[3]};
  }
  const ggml_type vec_dot_type = ggml_get_type_traits_cpu(dst->src[0]->type)->vec_dot_type;
  const size_t row_size = ggml_row_size(vec_dot_type, b->ne[0]);
  const size_t matrix_size = row_size * static_cast<size_t>(b->ne[1]);
  return ActivationRows{converted, row_size, matrix_size, matrix_size * static_cast<size_t>(b->ne[2])};
}

void compute_mul_mat_dots(const ComputeParams& p, ggml_tensor* dst, const MulMatKernels& k) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const ggml_vec_dot_t vec_dot = k.vec_dot[a->type];
  const int64_t n_k = a->ne[0];
  const int64_t ne11 = b->ne[1], ne12 = b->ne[2], ne13 = b->ne[3];
  const RowsDot rows_dot = rows_dot_pays(a->type, ne11, p.nth, k) ? k.rows_dot[a->type] : nullptr;
  // whole rows of floats apart, as the tile kernels count them
  const TileDot tile_dot = dst->nb[1] % sizeof(float) == 0 ? k.tile_dot[a->type] : nullptr;
  const int64_t r2 = ne12 / a->ne[2];
  const int64_t r3 = ne13 / a->ne[3];

  // Tiles over (matrix, block of src1 rows, block of src0 rows), src0 blocks varying fastest so
  // threads working at the same moment share the activation rows. A mat-vec reuses nothing between
  // its tiles, so there each thread keeps to its own run of weight rows where it can.
  const int64_t n_rows_a = a->ne[1];
  const int64_t rows_b = tile_dot != nullptr && ne11 > kTileRowsB ? kTileRowsBTiled : kTileRowsB;
  const int64_t blocks_b = (ne11 + rows_b - 1) / rows_b;
  const int64_t rows_a = blocks_b == 1 ? mat_vec_tile_rows(a, p.nth) : kTileRowsA;
  const int64_t blocks_a = (n_rows_a + rows_a - 1) / rows_a;
  const int64_t n_tiles = blocks_a * blocks_b * ne12 * ne13;
  const bool homed = blocks_b == 1;
  // One stage: the counters come zeroed and each part converts for itself. Two: stage 0 resets the
  // counters at the head of the shared buffer and converts the rows into it.
  const bool one_stage = runs_in_one_stage(dst);
  void* counters = one_stage ? p.counters : p.wdata;
  GGML_ASSERT(counters != nullptr && (one_stage || p.wsize >= kDotsHeaderBytes));
  TileQueue queue(counters);
  HomedTiles home(counters, n_tiles, p.nth);
  if (!one_stage && p.stage == 0) {
    if (p.ith == 0) {
      if (homed) {
        home.reset();
      } else {
        queue.reset();
      }
    }
    convert_activations_shared(p, dst, k);
    return;
  }
  const ActivationRows rows =
      activation_rows(dst, one_stage ? convert_activations_own(p, dst, k) : shared_activations(p, dst));

  HomedTiles::Cursor cursor = home.start(p.ith);
  const auto next_tile = [&]() -> int64_t {
    if (homed) {
      return home.claim(cursor);
    }
    const int64_t tile = queue.claim();
    return tile < n_tiles ? tile : -1;
  };
  for (int64_t tile = next_tile(); tile >= 0; tile = next_tile()) {
    const int64_t ia = tile % blocks_a;
    const int64_t rest = tile / blocks_a;
    const int64_t jb = rest % blocks_b;
    const int64_t batch = rest / blocks_b;
    const int64_t i12 = batch % ne12;
    const int64_t i13 = batch / ne12;
    const int64_t c0 = ia * rows_a;
    const int64_t c1 = std::min(n_rows_a, c0 + rows_a);
    const int64_t j0 = jb * rows_b;
    const int64_t j1 = std::min(ne11, j0 + rows_b);
    if (tile_dot != nullptr && j1 - j0 > 1) {
      tile_dot(static_cast<int>(n_k), reinterpret_cast<float*>(row_ptr(dst, j0, i12, i13)) + c0,
               dst->nb[1] / sizeof(float), row_ptr(a, c0, i12 / r2, i13 / r3), a->nb[1],
               rows.base + j0 * rows.nb1 + i12 * rows.nb2 + i13 * rows.nb3, rows.nb1, static_cast<int>(c1 - c0),
               static_cast<int>(j1 - j0));
      continue;
    }
    for (int64_t j = j0; j < j1; ++j) {
      const char* b_row = rows.base + j * rows.nb1 + i12 * rows.nb2 + i13 * rows.nb3;
      auto* out = reinterpret_cast<float*>(row_ptr(dst, j, i12, i13));
      if (rows_dot != nullptr) {
        rows_dot(static_cast<int>(n_k), out + c0, row_ptr(a, c0, i12 / r2, i13 / r3), a->nb[1], b_row,
                 static_cast<int>(c1 - c0));
        continue;
      }
      for (int64_t c = c0; c < c1; ++c) {
        const char* a_row = row_ptr(a, c, i12 / r2, i13 / r3);
        vec_dot(static_cast<int>(n_k), out + c, 0, a_row, 0, b_row, 0, 1);
      }
    }
  }
}

}  // namespace

bool mul_mat_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(a->type);
  if (traits->vec_dot == nullptr || dst->type != GGML_TYPE_F32) {
    return false;
  }
  if (a->nb[0] != ggml_type_size(a->type) || b->nb[0] != ggml_type_size(b->type)) {
    return false;
  }
  if (dst->nb[0] != sizeof(float) || ggml_is_permuted(dst)) {
    return false;
  }
  if (needs_conversion(dst)) {
    const ggml_type vec_dot_type = traits->vec_dot_type;
    return b->type == GGML_TYPE_F32 && ggml_get_type_traits_cpu(vec_dot_type)->from_float != nullptr &&
           b->ne[0] % ggml_blck_size(vec_dot_type) == 0;
  }
  return true;
}

int mul_mat_stages(const ggml_tensor* dst) { return runs_in_one_stage(dst) ? 1 : 2; }

WorkNeeds mul_mat_work_needs(const ggml_tensor* dst) {
  const ggml_tensor* b = dst->src[1];
  const ggml_type vec_dot_type = ggml_get_type_traits_cpu(dst->src[0]->type)->vec_dot_type;
  const bool converts = needs_conversion(dst) && b->ne[0] % ggml_blck_size(vec_dot_type) == 0;
  const size_t converted = converts ? converted_bytes(dst) : 0;
  if (runs_in_one_stage(dst)) {
    // every part its own converted rows, and a tile counter per thread
    WorkNeeds needs;
    needs.per_thread = converted;
    needs.counters_per_thread = kWorkAlign;
    return needs;
  }
  // whichever path runs, the buffers fit: the dot path's converted rows or the GEMM's panels
  WorkNeeds needs = gemm_work_needs(dst);
  needs.shared = std::max(needs.shared, kDotsHeaderBytes + converted);
  return needs;
}

void compute_mul_mat(const ComputeParams& p, ggml_tensor* dst) {
  GGML_ASSERT(mul_mat_supported(dst));
  // the family fixed for the whole computation, so use_ref and every thread see the same one
  const MulMatKernels& k = mul_mat_kernels(static_cast<VecLevel>(p.vec_level));
  if (use_gemm(dst, k)) {
    compute_mul_mat_gemm(p, dst, k);
  } else {
    compute_mul_mat_dots(p, dst, k);
  }
}

}  // namespace ggml_core
