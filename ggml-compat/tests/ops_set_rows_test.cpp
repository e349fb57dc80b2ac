// set_rows: rows land where their indices say, converted to the destination type; other rows keep
// their contents; indices tile over dims 2 and 3; bad indices and types are refused.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

using namespace ggml_test;

namespace {

// 7 is exact in f32, f16 and bf16, so it survives the fill unchanged. It also lies outside the -4
// to 4 range asked for the sources, so a row written by mistake cannot pass for an untouched one.
constexpr double kUntouched = 7.0;  // what every destination element holds before the write

// Shapes follow from the fields: the destination is [e, dst_rows, d2, d3], the source [e, n, d2,
// d3]. index_ne1 and index_ne2 must divide d2 and d3, since the check finds the index slice by
// remainder.
struct SetRowsCase {
  const char* name;
  ggml_type dst_type, src_type, index_type;
  int64_t e, dst_rows, n, d2, d3;
  int64_t index_ne1, index_ne2;  // index tensor [n, index_ne1, index_ne2]
  bool dst_view;                 // write through a strided window of a larger cache
};

// Keep n at or below half of dst_rows when dst_rows is even, and at or below dst_rows when it is
// odd. The index formula in the test steps by two rows and would otherwise name a row twice in one
// slice.
const SetRowsCase kSetRowsCases[] = {
    {"f32 from f32, i64", GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_I64, 7, 10, 3, 1, 1, 1, 1, false},
    {"f16 from f32, i32, per-slice indices", GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_I32, 9, 6, 2, 3, 2, 3, 2, false},
    {"f16 from f16, indices tiled over dims 2 and 3", GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_I64, 5, 4, 2, 3, 2, 1, 1,
     false},
    {"bf16 from f32, i32", GGML_TYPE_BF16, GGML_TYPE_F32, GGML_TYPE_I32, 6, 5, 4, 1, 1, 1, 1, false},
    {"f32 from f16 into a cache window", GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_I64, 8, 5, 2, 3, 1, 3, 1, true},
    {"f16 from f32 into a cache window, one row per slice", GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_I64, 16, 9, 1, 4, 1,
     4, 1, true},
};

double f16_rounded(double x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(x))); }

double bf16_rounded(double x) { return ggml_bf16_to_fp32(ggml_fp32_to_bf16(static_cast<float>(x))); }

// Gives the value the destination should hold after one conversion through float. The test
// compares with exact equality, so the rounding here has to be the library's own one-value
// conversion.
double rounded_to(ggml_type type, double x) {
  switch (type) {
    case GGML_TYPE_F16: return f16_rounded(x);
    case GGML_TYPE_BF16: return bf16_rounded(x);
    default: return static_cast<float>(x);
  }
}

// Walks by the byte strides and copies the value out with memcpy, so no alignment is assumed.
// 32-bit indices are widened, which lets callers compare one type.
int64_t index_at(const ggml_tensor* indices, int64_t i0, int64_t i1, int64_t i2) {
  const char* p =
      static_cast<const char*>(indices->data) + i0 * indices->nb[0] + i1 * indices->nb[1] + i2 * indices->nb[2];
  if (indices->type == GGML_TYPE_I64) {
    int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Counterpart of index_at. For a 32-bit index tensor the value is narrowed, so it has to fit in
// int32_t.
void set_index(ggml_tensor* indices, int64_t i0, int64_t i1, int64_t i2, int64_t value) {
  char* p = static_cast<char*>(indices->data) + i0 * indices->nb[0] + i1 * indices->nb[1] + i2 * indices->nb[2];
  if (indices->type == GGML_TYPE_I64) {
    std::memcpy(p, &value, sizeof value);
  } else {
    const auto v = static_cast<int32_t>(value);
    std::memcpy(p, &v, sizeof v);
  }
}

TEST(OpsSetRows, WritesNamedRowsAndLeavesTheRest) {
  uint32_t seed = 500;
  for (const SetRowsCase& c : kSetRowsCases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    ggml_tensor* dst = nullptr;
    if (c.dst_view) {
      // a cache holding two layers of rows; the window is the second layer, every other row
      ggml_tensor* cache = ggml_new_tensor_4d(ctx.get(), c.dst_type, c.e, 4 * c.dst_rows, c.d2, c.d3);
      std::vector<float> fill(static_cast<size_t>(ggml_nelements(cache)), static_cast<float>(kUntouched));
      fill_values(cache, fill);
      // A row stride of two cache rows and an offset of 2 * dst_rows + 1 rows make the window.
      // With dst_rows 5 the cache has 20 rows and the window covers rows 11, 13, 15, 17 and 19.
      // The slice strides stay those of the cache.
      dst = ggml_view_4d(ctx.get(), cache, c.e, c.dst_rows, c.d2, c.d3, 2 * cache->nb[1], cache->nb[2], cache->nb[3],
                         2 * static_cast<size_t>(c.dst_rows) * cache->nb[1] + cache->nb[1]);
    } else {
      dst = ggml_new_tensor_4d(ctx.get(), c.dst_type, c.e, c.dst_rows, c.d2, c.d3);
      std::vector<float> fill(static_cast<size_t>(ggml_nelements(dst)), static_cast<float>(kUntouched));
      fill_values(dst, fill);
    }
    const int64_t src_ne[4] = {c.e, c.n, c.d2, c.d3};
    ggml_tensor* src = make_input(ctx.get(), c.src_type, src_ne, Layout::Contiguous, seed++, -4.0f, 4.0f);
    ggml_tensor* indices = ggml_new_tensor_3d(ctx.get(), c.index_type, c.n, c.index_ne1, c.index_ne2);
    // distinct rows within each slice, different per slice
    for (int64_t i2 = 0; i2 < c.index_ne2; ++i2)
      for (int64_t i1 = 0; i1 < c.index_ne1; ++i1)
        for (int64_t i0 = 0; i0 < c.n; ++i0) {
          // Adding 4 * dst_rows keeps the left side of % from going negative, as C++ would then
          // give a negative row. With 5 rows and 4 indices, slice 0 gets 4, 2, 0 and then (4 - 6 +
          // 20) % 5 = 3.
          set_index(indices, i0, i1, i2, (c.dst_rows - 1 - i0 * 2 - i1 - i2 + 4 * c.dst_rows) % c.dst_rows);
        }

    ggml_tensor* out = ggml_set_rows(ctx.get(), dst, src, indices);
    EXPECT_EQ(out->op, GGML_OP_SET_ROWS);
    // The result is a view of the destination. When that is itself a window, view_src must name
    // the underlying cache, not the window.
    EXPECT_EQ(out->view_src, dst->view_src != nullptr ? dst->view_src : dst);
    EXPECT_EQ(out->src[0], src);
    EXPECT_EQ(out->src[1], indices);
    // This runs the node, so the writes are in dst from here on and the checks below read dst
    // rather than out.
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));

    for (int64_t i3 = 0; i3 < c.d3; ++i3)
      for (int64_t i2 = 0; i2 < c.d2; ++i2) {
        // Collected anew for each slice, because slices with their own indices write different
        // rows.
        std::set<int64_t> written;
        for (int64_t i = 0; i < c.n; ++i) {
          // The remainder tiles the index tensor: with index_ne1 1 and d2 3, slices 0, 1 and 2 all
          // read index slice 0.
          const int64_t row = index_at(indices, i, i2 % c.index_ne1, i3 % c.index_ne2);
          written.insert(row);
          for (int64_t i0 = 0; i0 < c.e; ++i0) {
            ASSERT_EQ(get_element(dst, i0, row, i2, i3), rounded_to(c.dst_type, get_element(src, i0, i, i2, i3)))
                << "row " << row << " slice " << i2 << "," << i3;
          }
        }
        for (int64_t row = 0; row < c.dst_rows; ++row) {
          if (written.count(row) == 0) {
            for (int64_t i0 = 0; i0 < c.e; ++i0) {
              ASSERT_EQ(get_element(dst, i0, row, i2, i3), kUntouched) << "untouched row " << row;
            }
          }
        }
      }
    if (c.dst_view) {
      // the rows of the cache between the window's rows were not written
      ggml_tensor* cache = dst->view_src;
      // Window row j is cache row first + 2 * j, the same arithmetic as the view offset and stride
      // above. Change both together.
      const int64_t first = 2 * c.dst_rows + 1;
      for (int64_t r = 0; r < cache->ne[1]; ++r) {
        const bool in_window = r >= first && (r - first) % 2 == 0 && (r - first) / 2 < c.dst_rows;
        if (!in_window) {
          ASSERT_EQ(get_element(cache, 0, r, 0, 0), kUntouched) << "cache row " << r;
        }
      }
    }
  }
}

// Q8_0 stores blocks of 32 values with one scale each, so a 64-wide row has two blocks and the
// error bound is worked out per block from that block's largest magnitude.
TEST(OpsSetRows, QuantisedDestinationHoldsTheRowWithinOneStep) {
  ContextPtr ctx = make_context();
  ggml_tensor* dst = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 64, 4);
  // All-zero blocks have scale zero and decode to 0.0, which is what the unwritten row is compared
  // with at the end.
  std::memset(dst->data, 0, ggml_nbytes(dst));
  const int64_t src_ne[4] = {64, 2, 1, 1};
  ggml_tensor* src = make_input(ctx.get(), GGML_TYPE_F32, src_ne, Layout::Contiguous, 77, -3.0f, 3.0f);
  ggml_tensor* indices = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 2);
  fill_values(indices, {3, 1});
  ggml_tensor* out = ggml_set_rows(ctx.get(), dst, src, indices);
  ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
  // Must match the indices filled in above: source row 0 goes to row 3 and source row 1 to row 1.
  const int64_t targets[2] = {3, 1};
  for (int64_t i = 0; i < 2; ++i) {
    const auto* row = static_cast<const uint8_t*>(dst->data) + targets[i] * dst->nb[1];
    const std::vector<double> decoded = decode_blocks(GGML_TYPE_Q8_0, row, 64);
    for (int64_t block = 0; block < 2; ++block) {
      double amax = 0.0;
      for (int64_t j = 0; j < 32; ++j) {
        amax = std::max(amax, std::fabs(get_element(src, block * 32 + j, i, 0, 0)));
      }
      const double step = amax / 127.0;
      for (int64_t j = 0; j < 32; ++j) {
        const int64_t e = block * 32 + j;
        // Rounding to the nearest step costs up to half a step; the extra 2e-3 * amax leaves room
        // for the scale being stored as a half. For amax 2.54 the step is 0.02 and the bound 0.01
        // + 0.00508 = 0.01508.
        EXPECT_NEAR(decoded[static_cast<size_t>(e)], get_element(src, e, i, 0, 0), 0.5 * step + 2e-3 * amax)
            << "row " << i << " element " << e;
      }
    }
  }
  const auto* untouched = static_cast<const uint8_t*>(dst->data) + 0 * dst->nb[1];
  for (double v : decode_blocks(GGML_TYPE_Q8_0, untouched, 64)) {
    EXPECT_EQ(v, 0.0);
  }
}

// The builder accepts an I32 destination and the refusal arrives as a failed status from the
// computation, not as an abort. Index and shapes are valid here, so the type is the only thing
// left to refuse.
TEST(OpsSetRows, UnsupportedDestinationFailsTheComputation) {
  ContextPtr ctx = make_context();
  ggml_tensor* dst = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I32, 4, 3);
  ggml_tensor* src = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 1);
  ggml_tensor* indices = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I64, 1);
  set_index(indices, 0, 0, 0, 0);
  fill_values(src, {1, 2, 3, 4});
  EXPECT_EQ(compute(ctx.get(), ggml_set_rows(ctx.get(), dst, src, indices), 2), GGML_STATUS_FAILED);
}

TEST(OpsSetRowsDeath, IndexOutsideTheDestinationAborts) {
  // This style runs the statement in a freshly started copy of the test program instead of a bare
  // fork, which matters once earlier tests may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    ggml_type index_type;
    int64_t index;
  };
  // The destination below has 3 rows, so 0 to 2 are valid and 3 is the first index that must
  // abort. The 64-bit case needs the range check to happen before any narrowing.
  const Case cases[] = {
      {"one past the end, i64", GGML_TYPE_I64, 3},
      {"negative, i64", GGML_TYPE_I64, -1},
      {"beyond 32 bits, i64 (its low half would name row 1)", GGML_TYPE_I64, (int64_t{1} << 32) + 1},
      {"far past the end, i32", GGML_TYPE_I32, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          ContextPtr ctx = make_context(1 << 20);
          ggml_tensor* dst = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 3);
          ggml_tensor* src = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 1);
          ggml_tensor* indices = ggml_new_tensor_1d(ctx.get(), c.index_type, 1);
          set_index(indices, 0, 0, 0, c.index);
          compute(ctx.get(), ggml_set_rows(ctx.get(), dst, src, indices), 1);
        },
        "set_rows: index");
  }
}

// Nothing is computed here: the abort has to come from ggml_set_rows while it builds the node.
TEST(OpsSetRowsDeath, BuilderRefusesMismatchedShapes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int64_t src_e, n_indices;
    ggml_type index_type;
  };
  // Each case breaks one rule against a destination 4 wide and a source of 2 rows, so an abort can
  // be traced to that rule.
  const Case cases[] = {
      {"row length differs", 5, 2, GGML_TYPE_I64},
      {"index count differs from source rows", 4, 3, GGML_TYPE_I64},
      {"f32 indices", 4, 2, GGML_TYPE_F32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          ContextPtr ctx = make_context(1 << 20, true);
          ggml_tensor* dst = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 6);
          ggml_tensor* src = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.src_e, 2);
          ggml_tensor* indices = ggml_new_tensor_1d(ctx.get(), c.index_type, c.n_indices);
          ggml_set_rows(ctx.get(), dst, src, indices);
        },
        "GGML_ASSERT");
  }
}

}  // namespace
