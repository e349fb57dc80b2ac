// Half-width weights mapped from a model file keep the file's offsets, odd ones included. Every
// CPU path that reads F16 data (each mul_mat kernel form, get_rows, copies, binary ops, the row
// conversion) must give the same bits with the data at an odd or merely 2-byte-aligned address as
// with the same bytes on a 64-byte boundary, in every kernel family and thread count.
#include "ggml-compat/tests/helpers/tensor_helpers.h"
#include "ggml-compat/tests/helpers/vec_level_limit.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ggml_test;

// Named apart: the test files are compiled together.
namespace half_any_address {
namespace {

constexpr size_t kLine = 64;
// Where the shifted copies start past a 64-byte boundary: odd, and 2-byte but not 4-byte aligned.
constexpr size_t kShifts[] = {1, 2};

size_t round_up(size_t value, size_t to) { return (value + to - 1) / to * to; }

// Caller memory under a CPU buffer; tensors are placed in it at a chosen distance past a 64-byte
// boundary, as the model loader places weights inside a file mapping.
class PlacedMemory {
 public:
  explicit PlacedMemory(size_t bytes) : storage_(bytes + 2 * kLine), ctx_(make_context(1u << 20, true)) {
    const auto address = reinterpret_cast<uintptr_t>(storage_.data());
    base_ = storage_.data() + (round_up(address, kLine) - address);
    buffer_ = ggml_backend_cpu_buffer_from_ptr(base_, bytes + kLine);
  }
  ~PlacedMemory() { ggml_backend_buffer_free(buffer_); }
  PlacedMemory(const PlacedMemory&) = delete;
  PlacedMemory& operator=(const PlacedMemory&) = delete;

  // A copy of the contiguous `source` starting `shift` bytes past the next 64-byte boundary.
  ggml_tensor* place(const ggml_tensor* source, size_t shift) {
    ggml_tensor* t = ggml_new_tensor(ctx_.get(), source->type, GGML_MAX_DIMS, source->ne);
    const size_t at = round_up(used_, kLine) + shift;
    EXPECT_EQ(ggml_backend_tensor_alloc(buffer_, t, base_ + at), GGML_STATUS_SUCCESS);
    std::memcpy(t->data, source->data, ggml_nbytes(source));
    used_ = at + ggml_nbytes(source);
    return t;
  }

 private:
  std::vector<uint8_t> storage_;
  ContextPtr ctx_;
  uint8_t* base_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  size_t used_ = 0;
};

std::vector<uint8_t> run(ggml_tensor* out, ggml_cgraph* graph, int n_threads) {
  ggml_cplan plan = ggml_graph_plan(graph, n_threads, nullptr);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  EXPECT_EQ(ggml_graph_compute(graph, &plan), GGML_STATUS_SUCCESS);
  return raw_bytes(out);
}

enum class Op { MulMat, GetRows, CopyToF32, AddF32 };

struct OpCase {
  const char* name;
  Op op;
  int64_t k, m;  // the F16 source: m rows of k
  int64_t n;     // rows of the other operand (indices for get_rows)
  ggml_type other_type = GGML_TYPE_F32;
  bool other_shifted = false;  // the other operand placed at the same shift as well
};

// The other operand of a case, in `ctx`'s own aligned memory.
ggml_tensor* make_other(ggml_context* ctx, const OpCase& c, uint32_t seed) {
  switch (c.op) {
    case Op::GetRows: {
      ggml_tensor* rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, c.n);
      for (int64_t i = 0; i < c.n; ++i) {
        set_element(rows, i, 0, 0, 0, static_cast<double>((i * 7 + 3) % c.m));
      }
      return rows;
    }
    case Op::CopyToF32: return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.m);
    case Op::AddF32: {
      const int64_t ne[4] = {c.k, c.m, 1, 1};
      return make_input(ctx, GGML_TYPE_F32, ne, Layout::Contiguous, seed);
    }
    case Op::MulMat: break;
  }
  const int64_t ne[4] = {c.k, c.n, 1, 1};
  return make_input(ctx, c.other_type, ne, Layout::Contiguous, seed);
}

ggml_tensor* build(ggml_context* ctx, const OpCase& c, ggml_tensor* half, ggml_tensor* other) {
  switch (c.op) {
    case Op::MulMat: return ggml_mul_mat(ctx, half, other);
    case Op::GetRows: return ggml_get_rows(ctx, half, other);
    case Op::CopyToF32: return ggml_cpy(ctx, half, other);
    case Op::AddF32: return ggml_add(ctx, half, other);
  }
  return nullptr;
}

TEST(HalfAnyAddress, OpsGiveTheSameBitsAtAnyAddress) {
  const OpCase cases[] = {
      // one activation row: the rows dots (widened activation row), the portable dot
      {"mat-vec, tails", Op::MulMat, 77, 37, 1},
      {"mat-vec, several tiles", Op::MulMat, 83, 150, 1},
      // rows longer than the widened row on the stack: each row dotted with the half row itself
      {"mat-vec, long rows", Op::MulMat, 4101, 5, 1},
      // a few activation rows: a rows dot per row; many: the packed GEMM's widened weight rows
      {"few rows", Op::MulMat, 131, 19, 3},
      {"gemm", Op::MulMat, 259, 33, 21},
      // half activations used in place, at the odd address too
      {"f16 activations, one row", Op::MulMat, 45, 19, 1, GGML_TYPE_F16, true},
      {"f16 activations, gemm", Op::MulMat, 45, 19, 9, GGML_TYPE_F16, true},
      {"get_rows (token embedding)", Op::GetRows, 77, 40, 7},
      {"cpy to f32", Op::CopyToF32, 77, 9, 0},
      {"add an f32 row", Op::AddF32, 77, 9, 0},
  };
  const int best = ggml_compat_vec_level_supported();
  uint32_t seed = 7;
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    const int64_t half_ne[4] = {c.k, c.m, 1, 1};
    ggml_tensor* half = make_input(ctx.get(), GGML_TYPE_F16, half_ne, Layout::Contiguous, seed);
    ggml_tensor* other = make_other(ctx.get(), c, seed + 1);
    seed += 11;

    PlacedMemory placed(3 * (ggml_nbytes(half) + ggml_nbytes(other)) + 8 * kLine);  // three copies of each
    ggml_tensor* aligned = build(ctx.get(), c, placed.place(half, 0), other);
    ggml_cgraph* aligned_graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(aligned_graph, aligned);
    struct Shifted {
      size_t shift;
      ggml_tensor* out;
      ggml_cgraph* graph;
    };
    std::vector<Shifted> shifted;
    for (size_t shift : kShifts) {
      ggml_tensor* half_at = placed.place(half, shift);
      ggml_tensor* other_at = c.other_shifted ? placed.place(other, shift) : other;
      ASSERT_EQ(reinterpret_cast<uintptr_t>(half_at->data) % kLine, shift);
      ggml_tensor* out = build(ctx.get(), c, half_at, other_at);
      ggml_cgraph* graph = ggml_new_graph(ctx.get());
      ggml_build_forward_expand(graph, out);
      shifted.push_back({shift, out, graph});
    }

    for (int level = 0; level <= best; ++level) {
      VecLevelLimit limit(level);
      for (int n_threads : {1, 3}) {
        SCOPED_TRACE("kernel family " + std::to_string(level) + ", " + std::to_string(n_threads) + " threads");
        const std::vector<uint8_t> expected = run(aligned, aligned_graph, n_threads);
        for (const Shifted& s : shifted) {
          SCOPED_TRACE("shift " + std::to_string(s.shift));
          EXPECT_EQ(run(s.out, s.graph, n_threads), expected);
        }
      }
    }
  }
}

TEST(HalfAnyAddress, RowConversionReadsAnyAddress) {
  // every length up to past two 16-lane vectors, so each family's vector part and tail both run
  constexpr int64_t kMaxLength = 40;
  std::vector<uint16_t> halves(kMaxLength);
  for (int64_t i = 0; i < kMaxLength; ++i) {
    halves[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.37f * static_cast<float>(i) - 5.0f);
  }
  alignas(kLine) uint8_t storage[2 * kLine + kMaxLength * sizeof(uint16_t)];
  const int best = ggml_compat_vec_level_supported();
  for (int level = 0; level <= best; ++level) {
    VecLevelLimit limit(level);
    for (size_t shift : kShifts) {
      uint8_t* at = storage + kLine + shift;
      std::memcpy(at, halves.data(), halves.size() * sizeof(uint16_t));
      for (int64_t n = 0; n <= kMaxLength; ++n) {
        SCOPED_TRACE("kernel family " + std::to_string(level) + ", shift " + std::to_string(shift) + ", length " +
                     std::to_string(n));
        std::vector<float> expected(static_cast<size_t>(n) + 1, -1.0f);
        std::vector<float> got(static_cast<size_t>(n) + 1, -1.0f);
        ggml_fp16_to_fp32_row(halves.data(), expected.data(), n);
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(at), got.data(), n);
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
        EXPECT_EQ(got[static_cast<size_t>(n)], -1.0f);  // nothing written past the row
      }
    }
  }
}

}  // namespace
}  // namespace half_any_address
