// Packed F32 GEMM. out(i, j) = sum_t a(t, i) * b(t, j) for a's rows i (weights) and b's rows j
// (activations). The activations are converted as the weight type's dot would see them (F16 /
// BF16 rounding), packed once into panels of nr rows shared by all threads; each thread packs
// blocks of a's rows into panels of mr rows and runs the micro-kernel over its output tiles.
//
// Every output element is the same computation wherever its tile falls and whatever the thread
// count or kernel family: the reduced dimension is cut into fixed kKc-long blocks, each block is a
// chain of fused multiply-adds from zero, and the blocks are added to the output in order.
#include "ggml-compat/src/cpu/gemm_f32.h"

#include "ggml-compat/src/cpu/mm_tiles.h"
#include "ggml-compat/src/graph/half.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <algorithm>
#include <cstring>

namespace ggml_core {

namespace {

constexpr int64_t kKc = 256;  // reduced-dimension block; fixed, because it shapes the rounding
constexpr int64_t kMc = 128;  // rows of a per packed block (a multiple of every family's mr)
constexpr int64_t kMinActivationRows = 8;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

size_t align_up(size_t n) { return (n + kWorkAlign - 1) / kWorkAlign * kWorkAlign; }

struct Shape {
  int64_t k, m, n;     // reduced length, rows of a, rows of b per matrix
  int64_t ne12, ne13;  // matrices of b (and of the output)
  int64_t r2, r3;      // broadcast of a over them
  int64_t batches() const { return ne12 * ne13; }
};

Shape shape_of(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  return Shape{a->ne[0], a->ne[1], b->ne[1], b->ne[2], b->ne[3], b->ne[2] / a->ne[2], b->ne[3] / a->ne[3]};
}

// The shared area: the tile queue, then the packed activations.
size_t packed_b_bytes(const Shape& s, int nr) {
  return static_cast<size_t>(s.batches() * ceil_div(s.n, nr) * nr * s.k) * sizeof(float);
}

size_t shared_bytes(const Shape& s, int nr) { return TileQueue::kBytes + packed_b_bytes(s, nr); }

// Private area of one thread: a's packed block, an edge tile, and row buffers for conversions.
struct Scratch {
  float* a_block;
  float* tile;
  float* b_row;
  float* a_row;
};

size_t float_area(int64_t n) { return align_up(static_cast<size_t>(n) * sizeof(float)); }

size_t scratch_bytes(const Shape& s, int mr, int nr) {
  return float_area(kMc * kKc) + float_area(mr * nr) + float_area(s.k) + float_area(kKc);
}

Scratch carve_scratch(void* area, const Shape& s, int mr, int nr) {
  auto* p = static_cast<char*>(area);
  Scratch out{};
  out.a_block = reinterpret_cast<float*>(p);
  p += float_area(kMc * kKc);
  out.tile = reinterpret_cast<float*>(p);
  p += float_area(mr * nr);
  out.b_row = reinterpret_cast<float*>(p);
  p += float_area(s.k);
  out.a_row = reinterpret_cast<float*>(p);
  return out;
}

// n elements of a weight row from element t0 as floats: in place for F32, else widened into buf.
const float* weight_segment(const ggml_tensor* a, const char* row, int64_t t0, int64_t n, float* buf,
                            const GemmKernels& g) {
  switch (a->type) {
    case GGML_TYPE_F16: g.widen_f16(row + t0 * 2, buf, n); return buf;
    case GGML_TYPE_BF16: g.widen_bf16(row + t0 * 2, buf, n); return buf;
    default: return reinterpret_cast<const float*>(row) + t0;
  }
}

// An activation row as the weight type's dot sees it.
const float* activation_row(const ggml_tensor* a, const ggml_tensor* b, const char* row, float* buf,
                            const GemmKernels& g) {
  const int64_t k = b->ne[0];
  if (a->type == GGML_TYPE_F32) {
    return reinterpret_cast<const float*>(row);
  }
  if (b->type != GGML_TYPE_F32) {
    // already in the weight's activation format
    (a->type == GGML_TYPE_F16 ? g.widen_f16 : g.widen_bf16)(row, buf, k);
    return buf;
  }
  (a->type == GGML_TYPE_F16 ? g.round_f16 : g.round_bf16)(reinterpret_cast<const float*>(row), buf, k);
  return buf;
}

void pack_activations(const ComputeParams& p, const ggml_tensor* dst, const Shape& s, const GemmKernels& g,
                      float* packed, float* row_buf) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int nr = g.nr;
  const int64_t panels = ceil_div(s.n, nr);
  int64_t q0, q1;
  split_range(s.batches() * panels, p.ith, p.nth, q0, q1);
  for (int64_t q = q0; q < q1; ++q) {
    const int64_t batch = q / panels;
    const int64_t jp = q % panels;
    const int64_t i12 = batch % s.ne12;
    const int64_t i13 = batch / s.ne12;
    float* panel = packed + q * s.k * nr;
    for (int r = 0; r < nr; ++r) {
      const int64_t j = jp * nr + r;
      if (j >= s.n) {
        for (int64_t t = 0; t < s.k; ++t) {
          panel[t * nr + r] = 0.0f;
        }
        continue;
      }
      const float* row = activation_row(a, b, row_ptr(b, j, i12, i13), row_buf, g);
      for (int64_t t = 0; t < s.k; ++t) {
        panel[t * nr + r] = row[t];
      }
    }
  }
}

// Rows [i0, i0 + rows) of a, elements [t0, t0 + kc), into panels of mr (zero rows past the end).
void pack_weights(const ggml_tensor* a, int64_t i2, int64_t i3, int64_t i0, int64_t rows, int64_t t0, int64_t kc,
                  const GemmKernels& g, const Scratch& scratch) {
  const int mr = g.mr;
  const int64_t panels = ceil_div(rows, mr);
  for (int64_t ip = 0; ip < panels; ++ip) {
    float* panel = scratch.a_block + ip * kc * mr;
    for (int r = 0; r < mr; ++r) {
      const int64_t i = ip * mr + r;
      if (i >= rows) {
        for (int64_t t = 0; t < kc; ++t) {
          panel[t * mr + r] = 0.0f;
        }
        continue;
      }
      const float* seg = weight_segment(a, row_ptr(a, i0 + i, i2, i3), t0, kc, scratch.a_row, g);
      for (int64_t t = 0; t < kc; ++t) {
        panel[t * mr + r] = seg[t];
      }
    }
  }
}

}  // namespace

bool gemm_suits(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const bool plain = a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16;
  return plain && b->ne[1] >= kMinActivationRows && dst->nb[1] % sizeof(float) == 0;
}

WorkNeeds gemm_work_needs(const ggml_tensor* dst) {
  WorkNeeds needs;
  if (!gemm_suits(dst)) {
    return needs;
  }
  const Shape s = shape_of(dst);
  for (int level = kVecPortable; level <= vec_level_supported(); ++level) {
    const GemmKernels& g = mul_mat_kernels(static_cast<VecLevel>(level)).gemm;
    if (g.mr == 0) {
      continue;
    }
    needs.shared = std::max(needs.shared, shared_bytes(s, g.nr));
    needs.per_thread = std::max(needs.per_thread, scratch_bytes(s, g.mr, g.nr));
  }
  return needs;
}

void compute_mul_mat_gemm(const ComputeParams& p, ggml_tensor* dst, const MulMatKernels& k) {
  const GemmKernels& g = k.gemm;
  const Shape s = shape_of(dst);
  const int mr = g.mr;
  const int nr = g.nr;
  GGML_ASSERT(mr > 0 && kMc % mr == 0);
  GGML_ASSERT(p.wdata != nullptr && p.wsize >= shared_bytes(s, nr));
  GGML_ASSERT(p.scratch != nullptr && p.scratch_size >= scratch_bytes(s, mr, nr));
  const Scratch scratch = carve_scratch(p.scratch, s, mr, nr);
  TileQueue queue(p.wdata);
  auto* packed_b = reinterpret_cast<float*>(static_cast<char*>(p.wdata) + TileQueue::kBytes);
  if (p.stage == 0) {
    if (p.ith == 0) {
      queue.reset();
    }
    pack_activations(p, dst, s, g, packed_b, scratch.b_row);
    return;
  }

  // Tile sizes only decide who computes what, never a value: split so every thread has work.
  const int64_t panels = ceil_div(s.n, nr);
  const int64_t row_blocks = ceil_div(s.m, kMc);
  const int64_t wanted = std::max<int64_t>(1, ceil_div(2 * p.nth, s.batches() * row_blocks));
  const int64_t panels_per_tile = std::max<int64_t>(1, ceil_div(panels, wanted));
  const int64_t col_blocks = ceil_div(panels, panels_per_tile);
  const int64_t tiles = s.batches() * row_blocks * col_blocks;

  const ggml_tensor* a = dst->src[0];
  const auto ldo = static_cast<int64_t>(dst->nb[1] / sizeof(float));
  for (int64_t tile = queue.claim(); tile < tiles; tile = queue.claim()) {
    const int64_t batch = tile / (row_blocks * col_blocks);
    const int64_t ib = (tile / col_blocks) % row_blocks;
    const int64_t jb = tile % col_blocks;
    const int64_t i12 = batch % s.ne12;
    const int64_t i13 = batch / s.ne12;
    const int64_t i0 = ib * kMc;
    const int64_t rows = std::min(kMc, s.m - i0);
    const int64_t jp0 = jb * panels_per_tile;
    const int64_t jp1 = std::min(panels, jp0 + panels_per_tile);
    auto* out = reinterpret_cast<float*>(row_ptr(dst, 0, i12, i13));
    for (int64_t t0 = 0; t0 < s.k; t0 += kKc) {
      const int64_t kc = std::min(kKc, s.k - t0);
      const bool accumulate = t0 > 0;
      pack_weights(a, i12 / s.r2, i13 / s.r3, i0, rows, t0, kc, g, scratch);
      for (int64_t jp = jp0; jp < jp1; ++jp) {
        const float* b_panel = packed_b + ((batch * panels + jp) * s.k + t0) * nr;
        const int64_t j = jp * nr;
        const int64_t cols = std::min<int64_t>(nr, s.n - j);
        for (int64_t ip = 0; ip * mr < rows; ++ip) {
          const float* a_panel = scratch.a_block + ip * kc * mr;
          const int64_t i = i0 + ip * mr;
          const int64_t valid = std::min<int64_t>(mr, rows - ip * mr);
          float* c = out + j * ldo + i;
          if (valid == mr && cols == nr) {
            g.micro(kc, a_panel, b_panel, c, ldo, accumulate);
            continue;
          }
          // edge tile: compute in full, keep the part inside the output
          g.micro(kc, a_panel, b_panel, scratch.tile, mr, false);
          for (int64_t jj = 0; jj < cols; ++jj) {
            for (int64_t ii = 0; ii < valid; ++ii) {
              const float v = scratch.tile[jj * mr + ii];
              c[jj * ldo + ii] = accumulate ? c[jj * ldo + ii] + v : v;
            }
          }
        }
      }
    }
  }
}

}  // namespace ggml_core
