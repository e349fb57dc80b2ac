// Flash attention: for each query row of each head, an online softmax over the keys that folds the
// value rows into a running output, so the score matrix is never stored. Every output element goes
// through the same operations in the same order whatever the thread count, so the result does not
// depend on it: one thread computes a whole output row, or, for a decoder step's few rows, the
// threads share each row's scores and each row's output columns (see "spread" below).
//
// Two numeric recipes, chosen by shape as other CPU builds of this API choose theirs:
// - row recipe (default): the query is converted to K's activation format (F16 K: rounded to F16,
//   quantised K: quantised like a mul_mat activation) and scored with K's dot product; with an F16
//   V the running output is kept in F16, rounded after every rescale and every added row;
// - wide recipe (F32 or F16 K and V of one type, many queries, D_v filling whole vector lanes):
//   K and V widened to F32, the query kept F32, F32 accumulation throughout.
// No row's running output is split by keys across threads (that would make the result depend on
// the count); the queries are handed out in chunks (ChunkClaims), so a thread the system holds up
// is not left with a fixed share of a long node while the others wait.
//
// With a vector family the wide recipe runs tiled (flash_attn_tiles.h): a tile of queries against
// a tile of keys at a time, K and V widened once per head and thread; each query's soft-max step
// for the key tile comes first, then the tile's value rows are folded into all its queries
// together. The row recipe keeps its per-key order and vectorises the work along D_v; with a
// vector family and F16 or F32 K and V it runs a block of keys at a time (flash_attn_rows.h), the
// running output held in registers.
#include "ggml-compat/src/cpu/alibi.h"
#include "ggml-compat/src/cpu/flash_attn_rows.h"
#include "ggml-compat/src/cpu/flash_attn_tiles.h"
#include "ggml-compat/src/cpu/mm_tiles.h"
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/cpu/vec_math.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include "ggml-cpu.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

namespace ggml_core {

namespace {

// Queries per head from which the wide recipe applies.
constexpr int64_t kWideMinQueries = 64;
// F32 lanes of the vector unit (AVX2); the wide recipe needs D_v to be a multiple of it.
constexpr int64_t kWideLaneWidth = 8;

constexpr int kSrcQ = 0;
constexpr int kSrcK = 1;
constexpr int kSrcV = 2;
constexpr int kSrcMask = 3;
constexpr int kSrcSinks = 4;

bool uses_wide_recipe(const ggml_tensor* dst) {
  const ggml_tensor* q = dst->src[kSrcQ];
  const ggml_tensor* k = dst->src[kSrcK];
  const ggml_tensor* v = dst->src[kSrcV];
  return q->type == GGML_TYPE_F32 && k->type == v->type && (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16) &&
         q->ne[1] >= kWideMinQueries && v->ne[0] % kWideLaneWidth == 0;
}

size_t align_up(size_t n) { return (n + kWorkAlign - 1) / kWorkAlign * kWorkAlign; }

// Query rows from which a node's items are claimed (below, each part takes an even share).
constexpr int64_t kClaimMinRows = 256;

bool claims_items(const ggml_tensor* dst) { return ggml_nrows(dst->src[0]) >= kClaimMinRows; }

// The node's items (query tiles or query rows) a chunk at a time. A long node's are handed out
// through the step's counters (mm_tiles.h): each part works through its own run of chunks first,
// then takes what is left of the others', so a thread the system holds up keeps back only the
// chunk it is on rather than a whole share. A short one (a decoder step's few rows) gives each
// part an even share without claims, since there the parts reaching for each other's chunks cost
// more than they could take over. Every item is computed the same way whoever takes it.
class ChunkClaims {
 public:
  // `claim`: through the counters (which the node then asks for), else an even share.
  ChunkClaims(const ComputeParams& p, int64_t n_items, int64_t chunk, bool claim)
      : home_(p.counters, (n_items + chunk - 1) / chunk, p.nth),
        cursor_(home_.start(p.ith)),
        n_items_(n_items),
        chunk_(chunk),
        claimed_(claim) {
    GGML_ASSERT(chunk > 0 && (!claim || p.counters != nullptr));
    if (!claimed_) {
      split_range(n_items, p.ith, p.nth, next_, end_);
    }
  }

  // The next chunk [begin, end), false once every chunk is taken.
  bool next(int64_t& begin, int64_t& end) {
    if (!claimed_) {
      if (next_ >= end_) {
        return false;
      }
      begin = next_;
      end = std::min(end_, begin + chunk_);
      next_ = end;
      return true;
    }
    const int64_t c = home_.claim(cursor_);
    if (c < 0) {
      return false;
    }
    begin = c * chunk_;
    end = std::min(n_items_, begin + chunk_);
    return true;
  }

 private:
  HomedTiles home_;
  HomedTiles::Cursor cursor_;
  int64_t n_items_;
  int64_t chunk_;
  bool claimed_;
  int64_t next_ = 0, end_ = 0;  // an unclaimed node's share
};

// Query rows a chunk of the row recipes: a group at most, and no more than an even share, so a
// node of few rows (a decoder step's heads) still reaches every part.
int64_t row_chunk(const ComputeParams& p, int64_t n_rows, int64_t group) {
  const int64_t share = (n_rows + p.nth - 1) / p.nth;
  return std::max<int64_t>(1, std::min(group, share));
}

// Per-thread scratch of one query row (the blocked row recipe takes several rows together).
struct RowScratch {
  char* query;         // the query in K's activation format (row recipe) or F32
  float* key;          // a key row widened to F32 (wide recipe), or the query widened (blocked rows)
  float* output;       // the F32 running output
  uint16_t* output16;  // the F16 running output (row recipe with F16 V)
  // one block of keys of the blocked row recipe
  int32_t* block_keys;
  float* block_mask;
  float* block_scores;
  float* block_rescale;
  float* block_weight;
};

// Per-thread scratch, carved in this order: the value row, then each row's areas.
struct Scratch {
  float* value;  // a value row widened to F32
  RowScratch row[kRowGroupMax];
};

struct ScratchSizes {
  size_t query, key, value, output, output16, block;

  size_t per_row() const { return query + key + output + output16 + 5 * block; }
  size_t total() const { return value + per_row() * kRowGroupMax; }
};

ScratchSizes scratch_sizes(const ggml_tensor* dst) {
  const int64_t d_k = dst->src[kSrcQ]->ne[0];
  const int64_t d_v = dst->src[kSrcV]->ne[0];
  ScratchSizes sizes{};
  // every activation format takes at most 4 bytes per element, so an F32 row fits any of them
  sizes.query = align_up(static_cast<size_t>(d_k) * sizeof(float));
  sizes.key = align_up(static_cast<size_t>(d_k) * sizeof(float));
  sizes.value = align_up(static_cast<size_t>(d_v) * sizeof(float));
  sizes.output = align_up(static_cast<size_t>(d_v) * sizeof(float));
  sizes.output16 = align_up(static_cast<size_t>(d_v) * sizeof(uint16_t));
  sizes.block = align_up(static_cast<size_t>(kRowBlockKeys) * sizeof(float));
  return sizes;
}

Scratch carve(const ComputeParams& p, const ScratchSizes& sizes) {
  GGML_ASSERT(p.scratch != nullptr && p.scratch_size >= sizes.total());
  char* at = static_cast<char*>(p.scratch);
  Scratch s{};
  s.value = reinterpret_cast<float*>(at);
  at += sizes.value;
  for (RowScratch& r : s.row) {
    r.query = at;
    at += sizes.query;
    r.key = reinterpret_cast<float*>(at);
    at += sizes.key;
    r.output = reinterpret_cast<float*>(at);
    at += sizes.output;
    r.output16 = reinterpret_cast<uint16_t*>(at);
    at += sizes.output16;
    r.block_keys = reinterpret_cast<int32_t*>(at);
    at += sizes.block;
    r.block_mask = reinterpret_cast<float*>(at);
    at += sizes.block;
    r.block_scores = reinterpret_cast<float*>(at);
    at += sizes.block;
    r.block_rescale = reinterpret_cast<float*>(at);
    at += sizes.block;
    r.block_weight = reinterpret_cast<float*>(at);
    at += sizes.block;
  }
  return s;
}

// Widens a row of a plain or quantised type into floats.
void widen_row(ggml_type type, const char* row, int64_t n, float* out) {
  if (type == GGML_TYPE_F32) {
    std::memcpy(out, row, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  ggml_get_type_traits(type)->to_float(row, out, n);
}

// ---- tiled wide recipe ----

// Upper bound of the per-thread copy of one head's widened K and V; beyond it each key tile is
// widened again for every query tile.
constexpr size_t kMaxHeadCacheBytes = size_t{4} << 20;

struct TileSizes {
  int64_t key_tiles;
  bool cache_head;  // every key tile of a head kept widened
  size_t query, scores, output, stats, key_row, keys, values;

  size_t total() const { return query + scores + output + 4 * stats + key_row + keys + values; }
};

TileSizes tile_sizes(const ggml_tensor* dst) {
  const ggml_tensor* k = dst->src[kSrcK];
  const int64_t d_k = dst->src[kSrcQ]->ne[0];
  const int64_t d_v = dst->src[kSrcV]->ne[0];
  const size_t f = sizeof(float);
  TileSizes t{};
  t.key_tiles = (k->ne[1] + kTileKeys - 1) / kTileKeys;
  const size_t key_tile = align_up(static_cast<size_t>(d_k * kTileKeys) * f);
  // F32 V is read in place; other types are widened
  const size_t value_tile =
      dst->src[kSrcV]->type == GGML_TYPE_F32 ? 0 : align_up(static_cast<size_t>(kTileKeys * d_v) * f);
  t.cache_head = static_cast<size_t>(t.key_tiles) * (key_tile + value_tile) <= kMaxHeadCacheBytes;
  const size_t slots = t.cache_head ? static_cast<size_t>(t.key_tiles) : 1;
  t.query = align_up(static_cast<size_t>(kTileQueries * d_k) * f);
  t.scores = align_up(static_cast<size_t>(kTileQueries * kTileKeys) * f);
  t.output = align_up(static_cast<size_t>(kTileQueries * d_v) * f);
  t.stats = align_up(static_cast<size_t>(kTileQueries) * f);
  t.key_row = align_up(static_cast<size_t>(d_k) * f);
  t.keys = slots * key_tile;
  t.values = slots * value_tile;
  return t;
}

struct TileScratch {
  float* query;
  float* scores;
  float* output;
  float* max;
  float* sum;
  float* alpha;        // this key tile's rescale of each query's output
  int32_t* live_rows;  // the queries this key tile adds to (not every key masked)
  float* key_row;
  float* keys;
  float* values;
};

TileScratch carve_tiles(const ComputeParams& p, const TileSizes& t) {
  GGML_ASSERT(p.scratch != nullptr && p.scratch_size >= t.total());
  char* at = static_cast<char*>(p.scratch);
  auto take = [&](size_t bytes) {
    auto* f = reinterpret_cast<float*>(at);
    at += bytes;
    return f;
  };
  TileScratch s{};
  s.query = take(t.query);
  s.scores = take(t.scores);
  s.output = take(t.output);
  s.max = take(t.stats);
  s.sum = take(t.stats);
  s.alpha = take(t.stats);
  s.live_rows = reinterpret_cast<int32_t*>(take(t.stats));
  s.key_row = take(t.key_row);
  s.keys = take(t.keys);
  s.values = take(t.values);
  return s;
}

// What the recipes read from the node: the sources, the sizes, and the score scaling.
struct RowSetup {
  explicit RowSetup(const ggml_tensor* dst)
      : q(dst->src[kSrcQ]),
        k(dst->src[kSrcK]),
        v(dst->src[kSrcV]),
        mask(dst->src[kSrcMask]),
        sinks(dst->src[kSrcSinks]),
        d_k(q->ne[0]),
        d_v(v->ne[0]),
        n_q(q->ne[1]),
        n_head(q->ne[2]),
        n_batch(q->ne[3]),
        n_kv(k->ne[1]),
        head_ratio(n_head / k->ne[2]),
        softcap(get_op_param_f32(dst, 2)),
        scale(softcap != 0.0f ? get_op_param_f32(dst, 0) / softcap : get_op_param_f32(dst, 0)),
        slopes(get_op_param_f32(dst, 1), n_head) {}

  // A raw dot product as the soft-max sees it: scaled, soft-capped when asked.
  float score(float dot) const { return softcap != 0.0f ? softcap * std::tanh(dot * scale) : dot * scale; }

  // The additive mask value of key j for a query row (0 without a mask), times the head's slope.
  float mask_value(const char* mask_row, int64_t j, float slope) const {
    return mask_row != nullptr
               ? slope * half_to_float(load_u16(reinterpret_cast<const uint8_t*>(mask_row + j * mask->nb[0])))
               : 0.0f;
  }

  const ggml_tensor* q;
  const ggml_tensor* k;
  const ggml_tensor* v;
  const ggml_tensor* mask;
  const ggml_tensor* sinks;
  int64_t d_k, d_v, n_q, n_head, n_batch, n_kv, head_ratio;
  float softcap;
  float scale;
  AlibiSlopes slopes;
};

// A block's raw dot products turned into scores in place, each plus its mask value (mask_values
// null: plus 0, as the loop adds for a missing mask), the soft-cap's test taken once per block.
void finish_scores(const RowSetup& f, float* scores, const float* mask_values, int64_t n) {
  if (f.softcap != 0.0f) {
    for (int64_t t = 0; t < n; ++t) {
      scores[t] = f.score(scores[t]) + (mask_values != nullptr ? mask_values[t] : 0.0f);
    }
    return;
  }
  const float scale = f.scale;
  if (mask_values != nullptr) {
    for (int64_t t = 0; t < n; ++t) {
      scores[t] = scores[t] * scale + mask_values[t];
    }
  } else {
    for (int64_t t = 0; t < n; ++t) {
      scores[t] = scores[t] * scale + 0.0f;
    }
  }
}

// One step of the online soft-max: `old_scale` rescales what was accumulated so far and
// `row_weight` weighs the new row.
inline void online_softmax_step(float score, float& running_max, float& old_scale, float& row_weight) {
  old_scale = 1.0f;
  row_weight = 1.0f;
  if (score > running_max) {
    old_scale = std::exp(running_max - score);
    running_max = score;
  } else {
    row_weight = std::exp(score - running_max);
  }
}

// One step of the soft-max's running sum, shared by every path so that each rounds it alike.
// (A rescale of 1 leaves the sum as it is, so skipping its multiply changes no bit and halves the
// chain from one key to the next.)
inline float softmax_sum_step(float sum, float old_scale, float row_weight) {
  if (old_scale != 1.0f) {
    sum *= old_scale;
  }
  return sum + row_weight;
}

// Ends the output columns [d0, d1) of a query row from their running output `o` (F16 or F32
// elements, o[0] for column d0): the sink folded in like one more key whose value row is zero, and the columns
// normalised into dst. Every key masked gives zeros rather than 0/0.
void finish_columns(const RowSetup& f, const void* o, bool f16_output, ggml_tensor* dst, int64_t h, int64_t iq,
                    int64_t b, float running_max, float sum, int64_t d0, int64_t d1) {
  float old_scale = 1.0f;
  if (f.sinks != nullptr) {
    float sink;
    std::memcpy(&sink, static_cast<const char*>(f.sinks->data) + h * f.sinks->nb[0], sizeof sink);
    float sink_weight = 1.0f;
    online_softmax_step(sink, running_max, old_scale, sink_weight);
    sum = softmax_sum_step(sum, old_scale, sink_weight);
  }
  const float inv_sum = sum == 0.0f ? 0.0f : 1.0f / sum;
  auto* out = reinterpret_cast<float*>(row_ptr(dst, h, iq, b));
  const auto* o16 = static_cast<const uint16_t*>(o);
  const auto* o32 = static_cast<const float*>(o);
  for (int64_t d = d0; d < d1; ++d) {
    float x = f16_output ? half_to_float(o16[d - d0]) : o32[d - d0];
    if (f.sinks != nullptr) {
      x *= old_scale;
    }
    out[d] = x * inv_sum;
  }
}

// Ends a whole query row (finish_columns over every column).
void finish_row(const RowSetup& f, const RowScratch& s, bool f16_output, ggml_tensor* dst, int64_t h, int64_t iq,
                int64_t b, float running_max, float sum) {
  const void* o = f16_output ? static_cast<const void*>(s.output16) : static_cast<const void*>(s.output);
  finish_columns(f, o, f16_output, dst, h, iq, b, running_max, sum, 0, f.d_v);
}

bool tiles_apply(const ComputeParams& p, const ggml_tensor* dst) {
  const ggml_tensor* mask = dst->src[kSrcMask];
  return uses_wide_recipe(dst) && flash_tile_kernels(p.vec_level) != nullptr &&
         (mask == nullptr || mask->nb[0] == sizeof(uint16_t));
}

void compute_tiled(const ComputeParams& p, ggml_tensor* dst, const FlashTileKernels& kern) {
  const RowSetup f(dst);
  const int64_t query_tiles = (f.n_q + kTileQueries - 1) / kTileQueries;

  const TileSizes sizes = tile_sizes(dst);
  const TileScratch s = carve_tiles(p, sizes);
  const bool v_in_place = f.v->type == GGML_TYPE_F32;
  const size_t key_tile_floats = static_cast<size_t>(f.d_k * kTileKeys);
  const size_t value_tile_floats = static_cast<size_t>(kTileKeys * f.d_v);

  // which head's tiles the cache holds, and how many of them are filled (always a prefix)
  int64_t cached_head = -1;
  int64_t cached_batch = -1;
  int64_t filled = 0;

  ChunkClaims claims(p, ggml_nrows(f.q) / f.n_q * query_tiles, 1, claims_items(dst));
  for (int64_t u, one; claims.next(u, one);) {  // chunks of one tile
    const int64_t tile = u % query_tiles;
    const int64_t h = (u / query_tiles) % f.n_head;
    const int64_t b = u / (query_tiles * f.n_head);
    const int64_t h_kv = h / f.head_ratio;
    const float slope = f.slopes(h);
    if (!sizes.cache_head || h_kv != cached_head || b != cached_batch) {
      cached_head = h_kv;
      cached_batch = b;
      filled = 0;
    }
    const int64_t i0 = tile * kTileQueries;
    const int64_t nq = std::min(kTileQueries, f.n_q - i0);
    for (int64_t i = 0; i < nq; ++i) {
      std::memcpy(s.query + i * f.d_k, row_ptr(f.q, i0 + i, h, b), static_cast<size_t>(f.d_k) * sizeof(float));
      s.max[i] = -INFINITY;
      s.sum[i] = 0.0f;
    }
    std::fill(s.output, s.output + nq * f.d_v, 0.0f);

    for (int64_t kb = 0; kb < sizes.key_tiles; ++kb) {
      const int64_t j0 = kb * kTileKeys;
      const int64_t nk = std::min(kTileKeys, f.n_kv - j0);
      const size_t slot = sizes.cache_head ? static_cast<size_t>(kb) : 0;
      float* kt = s.keys + slot * key_tile_floats;
      float* vt = s.values + slot * value_tile_floats;
      if (!sizes.cache_head || kb >= filled) {
        for (int64_t j = 0; j < kTileKeys; ++j) {
          const float* key = s.key_row;
          if (j < nk) {
            const char* k_row = row_ptr(f.k, j0 + j, h_kv, b);
            if (f.k->type == GGML_TYPE_F32) {
              key = reinterpret_cast<const float*>(k_row);
            } else {
              widen_row(f.k->type, k_row, f.d_k, s.key_row);
            }
            for (int64_t d = 0; d < f.d_k; ++d) {
              kt[d * kTileKeys + j] = key[d];
            }
          } else {
            for (int64_t d = 0; d < f.d_k; ++d) {
              kt[d * kTileKeys + j] = 0.0f;
            }
          }
          if (!v_in_place && j < nk) {
            widen_row(f.v->type, row_ptr(f.v, j0 + j, h_kv, b), f.d_v, vt + j * f.d_v);
          }
        }
        filled = kb + 1;
      }
      const float* v_rows = v_in_place ? reinterpret_cast<const float*>(row_ptr(f.v, j0, h_kv, b)) : vt;
      const size_t v_stride = v_in_place ? f.v->nb[1] / sizeof(float) : static_cast<size_t>(f.d_v);

      kern.scores(s.query, nq, f.d_k, kt, s.scores);
      // each query's soft-max step first, then the value rows folded into all live queries at once
      int64_t n_live = 0;
      for (int64_t i = 0; i < nq; ++i) {
        float* row = s.scores + i * kTileKeys;
        const uint16_t* mask_row =
            f.mask != nullptr
                ? reinterpret_cast<const uint16_t*>(row_ptr(f.mask, i0 + i, h % f.mask->ne[2], b % f.mask->ne[3])) + j0
                : nullptr;
        float row_scale = f.scale;
        if (f.softcap != 0.0f) {
          for (int64_t j = 0; j < nk; ++j) {
            row[j] = f.softcap * std::tanh(row[j] * f.scale);
          }
          row_scale = 1.0f;
        }
        const float tile_max = kern.finish_scores(row, nk, row_scale, mask_row, slope);
        if (tile_max == -INFINITY) {
          continue;  // every key of this tile masked for this query
        }
        const float new_max = std::max(s.max[i], tile_max);
        const float alpha = s.max[i] == -INFINITY ? 0.0f : std::exp(s.max[i] - new_max);
        const float tile_sum = kern.exp_row(row, nk, new_max);
        s.sum[i] = s.sum[i] * alpha + tile_sum;
        s.alpha[i] = alpha;
        s.live_rows[n_live++] = static_cast<int32_t>(i);
        s.max[i] = new_max;
      }
      kern.accumulate_rows(s.output, f.d_v, s.live_rows, n_live, s.alpha, s.scores, nk, v_rows, v_stride);
    }

    for (int64_t i = 0; i < nq; ++i) {
      float* o = s.output + i * f.d_v;
      float sum = s.sum[i];
      if (f.sinks != nullptr) {
        float sink;
        std::memcpy(&sink, static_cast<const char*>(f.sinks->data) + h * f.sinks->nb[0], sizeof sink);
        float old_scale = 1.0f;
        float sink_weight = 1.0f;
        if (sink > s.max[i]) {
          old_scale = std::exp(s.max[i] - sink);
        } else {
          sink_weight = std::exp(sink - s.max[i]);
        }
        for (int64_t d = 0; d < f.d_v; ++d) {
          o[d] *= old_scale;
        }
        sum = sum * old_scale + sink_weight;
      }
      const float inv_sum = sum == 0.0f ? 0.0f : 1.0f / sum;
      auto* out = reinterpret_cast<float*>(row_ptr(dst, h, i0 + i, b));
      for (int64_t d = 0; d < f.d_v; ++d) {
        out[d] = o[d] * inv_sum;
      }
    }
  }
}

// ---- row recipe, vector updates of the running output ----

#if GGML_VEC_X86

// o16 = half(half(o16 * old_scale) + v16 * w), rounded to F16 after each step as the portable loop.
GGML_TARGET_AVX512 void update_half_avx512(uint16_t* o16, const uint16_t* v16, int64_t n, float old_scale, float w) {
  const __m512 vs = _mm512_set1_ps(old_scale);
  const __m512 vw = _mm512_set1_ps(w);
  for (int64_t d = 0; d < n; d += 16) {
    const __mmask16 m = vec::tail_mask(n - d);
    __m512 o = vec::load_half16_masked(o16 + d, m);
    if (old_scale != 1.0f) {
      o = vec::half16_to_float(vec::float16_to_half(_mm512_mul_ps(o, vs)));
    }
    o = _mm512_add_ps(o, _mm512_mul_ps(vec::load_half16_masked(v16 + d, m), vw));
    vec::store_half16_masked(o16 + d, m, o);
  }
}

GGML_TARGET_AVX512 void update_float_avx512(float* o, const float* v, int64_t n, float old_scale, float w) {
  const __m512 vs = _mm512_set1_ps(old_scale);
  const __m512 vw = _mm512_set1_ps(w);
  for (int64_t d = 0; d < n; d += 16) {
    const __mmask16 m = vec::tail_mask(n - d);
    __m512 x = _mm512_maskz_loadu_ps(m, o + d);
    if (old_scale != 1.0f) {
      x = _mm512_mul_ps(x, vs);
    }
    x = _mm512_add_ps(x, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, v + d), vw));
    _mm512_mask_storeu_ps(o + d, m, x);
  }
}

GGML_TARGET_AVX2 int64_t update_half_avx2(uint16_t* o16, const uint16_t* v16, int64_t n, float old_scale, float w) {
  const __m256 vs = _mm256_set1_ps(old_scale);
  const __m256 vw = _mm256_set1_ps(w);
  int64_t d = 0;
  for (; d + 8 <= n; d += 8) {
    __m256 o = vec::load_half8(o16 + d);
    if (old_scale != 1.0f) {
      o = vec::half8_to_float(vec::float8_to_half(_mm256_mul_ps(o, vs)));
    }
    o = _mm256_add_ps(o, _mm256_mul_ps(vec::load_half8(v16 + d), vw));
    vec::store_half8(o16 + d, o);
  }
  return d;
}

GGML_TARGET_AVX2 int64_t update_float_avx2(float* o, const float* v, int64_t n, float old_scale, float w) {
  const __m256 vs = _mm256_set1_ps(old_scale);
  const __m256 vw = _mm256_set1_ps(w);
  int64_t d = 0;
  for (; d + 8 <= n; d += 8) {
    __m256 x = _mm256_loadu_ps(o + d);
    if (old_scale != 1.0f) {
      x = _mm256_mul_ps(x, vs);
    }
    x = _mm256_add_ps(x, _mm256_mul_ps(_mm256_loadu_ps(v + d), vw));
    _mm256_storeu_ps(o + d, x);
  }
  return d;
}

#endif

void update_half(int vec_level, uint16_t* o16, const uint16_t* v16, int64_t n, float old_scale, float w) {
  int64_t d = 0;
#if GGML_VEC_X86
  if (vec_level >= kVecAvx512) {
    update_half_avx512(o16, v16, n, old_scale, w);
    return;
  }
  if (vec_level >= kVecAvx2) {
    d = update_half_avx2(o16, v16, n, old_scale, w);
  }
#else
  (void)vec_level;
#endif
  for (; d < n; ++d) {
    float o = half_to_float(o16[d]);
    if (old_scale != 1.0f) {
      o = half_to_float(float_to_half(o * old_scale));
    }
    o16[d] = float_to_half(o + half_to_float(v16[d]) * w);
  }
}

void update_float(int vec_level, float* o, const float* v, int64_t n, float old_scale, float w) {
  int64_t d = 0;
#if GGML_VEC_X86
  if (vec_level >= kVecAvx512) {
    update_float_avx512(o, v, n, old_scale, w);
    return;
  }
  if (vec_level >= kVecAvx2) {
    d = update_float_avx2(o, v, n, old_scale, w);
  }
#else
  (void)vec_level;
#endif
  for (; d < n; ++d) {
    float x = o[d];
    if (old_scale != 1.0f) {
      x *= old_scale;
    }
    o[d] = x + v[d] * w;
  }
}

// ---- row recipe, a block of keys at a time ----

bool rows_blocked_apply(const FlashRowKernels* kern, const ggml_tensor* dst) {
  const ggml_tensor* k = dst->src[kSrcK];
  const ggml_tensor* v = dst->src[kSrcV];
  return kern != nullptr && !uses_wide_recipe(dst) && (k->type == GGML_TYPE_F16 || k->type == GGML_TYPE_F32) &&
         (v->type == GGML_TYPE_F16 || v->type == GGML_TYPE_F32) && k->ne[1] <= INT32_MAX;
}

// One query row of a group of the blocked row recipe: where it reads and its soft-max state.
struct GroupRow {
  const char* mask_row;
  const char* k_base;
  const char* v_base;
  int64_t h, iq, b;
  float slope;
  float running_max;
  float sum;
  int64_t n;  // keys of the current block the mask leaves
};

// Up to kFoldRowsMax rows of a group (from `first` on, not yet taken) whose keys in this block
// are those of row `first`.
FoldRows rows_with_keys_of(const Scratch& s, const GroupRow* rows, int count, int first, bool f16_output, bool* taken) {
  FoldRows fold{};
  const RowScratch& lead = s.row[first];
  for (int i = first; i < count && fold.count < kFoldRowsMax; ++i) {
    const RowScratch& r = s.row[i];
    if (taken[i] || rows[i].n != rows[first].n ||
        std::memcmp(r.block_keys, lead.block_keys, static_cast<size_t>(rows[i].n) * sizeof(int32_t)) != 0) {
      continue;
    }
    taken[i] = true;
    fold.out[fold.count] = f16_output ? static_cast<void*>(r.output16) : static_cast<void*>(r.output);
    fold.v_base[fold.count] = rows[i].v_base;
    fold.rescale[fold.count] = r.block_rescale;
    fold.weight[fold.count] = r.block_weight;
    ++fold.count;
  }
  return fold;
}

// The row recipe with the same per-key arithmetic as the loop in compute_flash_attn_ext: each
// score is the K type's dot of this family, the online softmax runs in key order with the same
// float expressions, and every element of the running output sees the same rescales and
// additions. Only the grouping changes: a block's scores first, then its value rows folded in,
// for up to kRowGroupMax rows of the thread's share at once (rows that fold the same keys in one
// pass where the family can), each row still computed on its own.
void compute_rows_blocked(const ComputeParams& p, ggml_tensor* dst, const FlashRowKernels& kern) {
  const RowSetup f(dst);

  const bool k_half = f.k->type == GGML_TYPE_F16;
  const bool f16_output = f.v->type == GGML_TYPE_F16;
  const Scratch s = carve(p, scratch_sizes(dst));
  const auto fold_rows = f16_output ? kern.accumulate_rows_f16 : kern.accumulate_rows_f32;

  const int64_t n_rows = f.n_q * f.n_head * f.n_batch;
  ChunkClaims claims(p, n_rows, row_chunk(p, n_rows, kRowGroupMax), claims_items(dst));
  for (int64_t g0, g1; claims.next(g0, g1);) {
    const int count = static_cast<int>(g1 - g0);
    GroupRow rows[kRowGroupMax];
    for (int i = 0; i < count; ++i) {
      const int64_t r = g0 + i;
      GroupRow& g = rows[i];
      const RowScratch& rs = s.row[i];
      g.iq = r % f.n_q;
      g.h = (r / f.n_q) % f.n_head;
      g.b = r / (f.n_q * f.n_head);
      const int64_t h_kv = g.h / f.head_ratio;
      g.slope = f.slopes(g.h);
      const auto* q_row = reinterpret_cast<const float*>(row_ptr(f.q, g.iq, g.h, g.b));
      if (k_half) {
        ggml_get_type_traits_cpu(GGML_TYPE_F16)->from_float(q_row, rs.query, f.d_k);
        kern.widen_query_f16(reinterpret_cast<const uint16_t*>(rs.query), rs.key, f.d_k);
      } else {
        std::memcpy(rs.query, q_row, static_cast<size_t>(f.d_k) * sizeof(float));
      }
      g.mask_row = f.mask != nullptr ? row_ptr(f.mask, g.iq, g.h % f.mask->ne[2], g.b % f.mask->ne[3]) : nullptr;
      g.k_base = row_ptr(f.k, 0, h_kv, g.b);
      g.v_base = row_ptr(f.v, 0, h_kv, g.b);
      g.running_max = -INFINITY;
      g.sum = 0.0f;
      if (f16_output) {
        std::fill(rs.output16, rs.output16 + f.d_v, float_to_half(0.0f));
      } else {
        std::fill(rs.output, rs.output + f.d_v, 0.0f);
      }
    }

    for (int64_t j0 = 0; j0 < f.n_kv; j0 += kRowBlockKeys) {
      const int64_t j1 = std::min(f.n_kv, j0 + kRowBlockKeys);
      for (int i = 0; i < count; ++i) {
        GroupRow& g = rows[i];
        const RowScratch& rs = s.row[i];
        // locals, not the row's fields, in the loops: the stores into the block's arrays could
        // alias those, and the compiler would keep them in memory
        const char* mask_row = g.mask_row;
        const float slope = g.slope;
        int64_t n = 0;
        for (int64_t j = j0; j < j1; ++j) {
          const float mask_value = f.mask_value(mask_row, j, slope);
          if (mask_value == -INFINITY) {
            continue;
          }
          rs.block_keys[n] = static_cast<int32_t>(j);
          rs.block_mask[n] = mask_value;
          ++n;
        }
        g.n = n;
        if (n == 0) {
          continue;
        }
        // the query as the scores read it: F16 K gets it rounded to F16 and widened back
        if (k_half) {
          kern.scores_f16(g.k_base, f.k->nb[1], rs.block_keys, n, f.d_k, rs.key, rs.block_scores);
        } else {
          kern.scores_f32(g.k_base, f.k->nb[1], rs.block_keys, n, f.d_k, reinterpret_cast<const float*>(rs.query),
                          rs.block_scores);
        }
        // the online soft-max in three passes, each key's arithmetic as in the one-key loop: the
        // running maximum before each key, then the steps' exponentials, which do not wait on
        // each other, then the sum
        finish_scores(f, rs.block_scores, rs.block_mask, n);
        const float running_max = kern.running_max_before(rs.block_scores, rs.block_rescale, g.running_max, n);
        kern.softmax_steps(rs.block_scores, rs.block_rescale, rs.block_rescale, rs.block_weight, n);
        float sum = g.sum;
        for (int64_t t = 0; t < n; ++t) {
          sum = softmax_sum_step(sum, rs.block_rescale[t], rs.block_weight[t]);
        }
        g.running_max = running_max;
        g.sum = sum;
      }
      bool taken[kRowGroupMax] = {};
      for (int i = 0; i < count; ++i) {
        if (taken[i] || rows[i].n == 0) {
          continue;
        }
        const int32_t* keys = s.row[i].block_keys;
        if (fold_rows != nullptr) {
          fold_rows(rows_with_keys_of(s, rows, count, i, f16_output, taken), f.d_v, f.v->nb[1], keys, rows[i].n);
          continue;
        }
        const RowScratch& rs = s.row[i];
        if (f16_output) {
          kern.accumulate_f16(rs.output16, f.d_v, rows[i].v_base, f.v->nb[1], keys, rs.block_rescale, rs.block_weight,
                              rows[i].n);
        } else {
          kern.accumulate_f32(rs.output, f.d_v, rows[i].v_base, f.v->nb[1], keys, rs.block_rescale, rs.block_weight,
                              rows[i].n);
        }
      }
    }

    for (int i = 0; i < count; ++i) {
      finish_row(f, s.row[i], f16_output, dst, rows[i].h, rows[i].iq, rows[i].b, rows[i].running_max, rows[i].sum);
    }
  }
}

// ---- row recipe, a node's few rows spread over every part ----
//
// A decoder step has few query rows (its heads), and they split unevenly over the parts: eight
// rows on six parts leave two parts idle and make the node as long as two rows. Spread, the node
// runs in three stages, with the per-row arithmetic of compute_rows_blocked unchanged, so every
// output keeps its bits whatever the parts:
//  0. the scores of each (row, block of keys), and the block's maximum;
//  1. each (row, block)'s (rescale, weight) pairs, from the running maximum before the block (the
//     maximum of the row's earlier blocks' maxima, which is the one-key loop's running maximum
//     there, since a maximum does not round);
//  2. each (row, run of output columns): the value rows folded in key by key in order (each column
//     is its own chain), the row's running sum beside its first run; then the columns finished.
// Stages 0 and 1 hand out their items through the step's counters (ChunkClaims), so a part on a
// core that runs slower takes fewer; stage 2 gives each part an even run of columns, folded in
// one pass over the keys: a column's chain of additions waits on its own roundings, so a few
// columns side by side take hardly longer than one, and columns claimed one by one would each
// be a pass of their own.

constexpr int kSpreadStages = 3;
// Rows a spread node has at most (fewer than the wide recipe's queries, so it is always a row
// recipe's), keys it has at least (below, the stages cost more than the idle parts), and the
// bound on rows times keys that caps its shared area (12 bytes an entry).
constexpr int64_t kSpreadMaxRows = kWideMinQueries - 1;
constexpr int64_t kSpreadMinKeys = 256;
constexpr int64_t kSpreadMaxEntries = int64_t{1} << 19;

bool spread_fits(const ggml_tensor* dst) {
  const ggml_tensor* k = dst->src[kSrcK];
  const ggml_tensor* v = dst->src[kSrcV];
  const int64_t n_rows = ggml_nrows(dst->src[kSrcQ]);
  return (k->type == GGML_TYPE_F16 || k->type == GGML_TYPE_F32) &&
         (v->type == GGML_TYPE_F16 || v->type == GGML_TYPE_F32) && n_rows <= kSpreadMaxRows &&
         k->ne[1] >= kSpreadMinKeys && k->ne[1] * n_rows <= kSpreadMaxEntries && v->ne[0] % kFoldVectorWidth == 0;
}

// Whether a compute in n_parts parts with the kernel family vec_level spreads the node: when it
// fits, the family folds runs of columns, and the even split of the node's rows would keep parts
// waiting for the longest share.
bool spreads(const ggml_tensor* dst, int n_parts, int vec_level) {
  if (!spread_fits(dst) || n_parts <= 1) {
    return false;
  }
  const FlashRowKernels* kern = flash_row_kernels(vec_level);
  const int64_t n_rows = ggml_nrows(dst->src[kSrcQ]);
  const int64_t share = (n_rows + n_parts - 1) / n_parts;
  return kern != nullptr && kern->accumulate_spans_f16 != nullptr && share * n_parts > n_rows;
}

// Key j0 + t of a block at position t: a block that keeps every key reads it from the block's start.
constexpr std::array<int32_t, kRowBlockKeys> kBlockIdentity = [] {
  std::array<int32_t, kRowBlockKeys> keys{};
  for (int32_t t = 0; t < kRowBlockKeys; ++t) {
    keys[static_cast<size_t>(t)] = t;
  }
  return keys;
}();

// Part ith's even share [begin, end) of n items.
void even_share(int64_t n, int ith, int nth, int64_t& begin, int64_t& end) {
  begin = n * ith / nth;
  end = n * (ith + 1) / nth;
}

// The node's shared area: per row and key the key index, the score (then the weight) and the
// rescale (keys the mask drops left out, each block from its own start); per row and block the
// keys it keeps and their maximum score.
struct SpreadLayout {
  int64_t n_rows, n_blocks;
  size_t entries, stats;

  size_t total() const { return 3 * entries + 2 * stats; }
};

SpreadLayout spread_layout(const ggml_tensor* dst) {
  SpreadLayout l{};
  const int64_t n_kv = dst->src[kSrcK]->ne[1];
  l.n_rows = ggml_nrows(dst->src[kSrcQ]);
  l.n_blocks = (n_kv + kRowBlockKeys - 1) / kRowBlockKeys;
  l.entries = align_up(static_cast<size_t>(l.n_rows * n_kv) * sizeof(float));
  l.stats = align_up(static_cast<size_t>(l.n_rows * l.n_blocks) * sizeof(float));
  return l;
}

struct SpreadAreas {
  int32_t* keys;
  float* scores;  // the weights once stage 1 has run
  float* rescale;
  int32_t* kept;
  float* block_max;
};

SpreadAreas spread_areas(const ComputeParams& p, const SpreadLayout& l) {
  GGML_ASSERT(p.wdata != nullptr && p.wsize >= l.total());
  char* at = static_cast<char*>(p.wdata);
  auto take = [&](size_t bytes) {
    char* area = at;
    at += bytes;
    return area;
  };
  SpreadAreas a{};
  a.keys = reinterpret_cast<int32_t*>(take(l.entries));
  a.scores = reinterpret_cast<float*>(take(l.entries));
  a.rescale = reinterpret_cast<float*>(take(l.entries));
  a.kept = reinterpret_cast<int32_t*>(take(l.stats));
  a.block_max = reinterpret_cast<float*>(take(l.stats));
  return a;
}

// Where query row r (in the order of compute_rows_blocked) reads.
struct SpreadRow {
  int64_t h, iq, b;
  const char* mask_row;
  const char* k_base;
  const char* v_base;
  float slope;
};

SpreadRow spread_row(const RowSetup& f, int64_t r) {
  SpreadRow row{};
  row.iq = r % f.n_q;
  row.h = (r / f.n_q) % f.n_head;
  row.b = r / (f.n_q * f.n_head);
  const int64_t h_kv = row.h / f.head_ratio;
  row.slope = f.slopes(row.h);
  row.mask_row = f.mask != nullptr ? row_ptr(f.mask, row.iq, row.h % f.mask->ne[2], row.b % f.mask->ne[3]) : nullptr;
  row.k_base = row_ptr(f.k, 0, h_kv, row.b);
  row.v_base = row_ptr(f.v, 0, h_kv, row.b);
  return row;
}

// The running maximum as the one-key loop keeps it: a score replaces it only when greater.
inline float running_max_of(float running_max, const float* scores, int64_t n) {
  for (int64_t t = 0; t < n; ++t) {
    if (scores[t] > running_max) {
      running_max = scores[t];
    }
  }
  return running_max;
}

// Stage 0: the scores of the (row, block) items the part claims, and each block's maximum.
void spread_scores(const ComputeParams& p, const RowSetup& f, const FlashRowKernels& kern, const SpreadLayout& l,
                   const SpreadAreas& a, const ggml_tensor* dst) {
  const bool k_half = f.k->type == GGML_TYPE_F16;
  const RowScratch& s = carve(p, scratch_sizes(dst)).row[0];
  int64_t query_row = -1;
  ChunkClaims claims(p, l.n_rows * l.n_blocks, 1, true);
  for (int64_t u, one; claims.next(u, one);) {
    const int64_t r = u / l.n_blocks;
    const int64_t blk = u % l.n_blocks;
    const SpreadRow row = spread_row(f, r);
    if (r != query_row) {
      const auto* q_row = reinterpret_cast<const float*>(row_ptr(f.q, row.iq, row.h, row.b));
      if (k_half) {
        ggml_get_type_traits_cpu(GGML_TYPE_F16)->from_float(q_row, s.query, f.d_k);
        kern.widen_query_f16(reinterpret_cast<const uint16_t*>(s.query), s.key, f.d_k);
      } else {
        std::memcpy(s.query, q_row, static_cast<size_t>(f.d_k) * sizeof(float));
      }
      query_row = r;
    }
    const int64_t j0 = blk * kRowBlockKeys;
    const int64_t j1 = std::min(f.n_kv, j0 + kRowBlockKeys);
    int32_t* keys = a.keys + r * f.n_kv + j0;
    float* scores = a.scores + r * f.n_kv + j0;
    float* mask_values = s.block_mask;
    // without a mask every key is kept, read through the identity from the block's start
    int64_t n = j1 - j0;
    const int32_t* score_keys = kBlockIdentity.data();
    const char* k_base = row.k_base + static_cast<size_t>(j0) * f.k->nb[1];
    if (f.mask != nullptr) {
      n = 0;
      for (int64_t j = j0; j < j1; ++j) {
        const float mask_value = f.mask_value(row.mask_row, j, row.slope);
        if (mask_value == -INFINITY) {
          continue;
        }
        keys[n] = static_cast<int32_t>(j);
        mask_values[n] = mask_value;
        ++n;
      }
      score_keys = keys;
      k_base = row.k_base;
    }
    if (n > 0) {
      if (k_half) {
        kern.scores_f16(k_base, f.k->nb[1], score_keys, n, f.d_k, s.key, scores);
      } else {
        kern.scores_f32(k_base, f.k->nb[1], score_keys, n, f.d_k, reinterpret_cast<const float*>(s.query), scores);
      }
    }
    finish_scores(f, scores, f.mask != nullptr ? mask_values : nullptr, n);
    a.kept[u] = static_cast<int32_t>(n);
    a.block_max[u] = kern.running_max_before(scores, s.block_rescale, -INFINITY, n);
  }
}

// Stage 1: the (rescale, weight) pairs of the (row, block) items the part claims, the weights in
// place of the scores.
void spread_weights(const ComputeParams& p, const FlashRowKernels& kern, const SpreadLayout& l, const SpreadAreas& a,
                    int64_t n_kv) {
  ChunkClaims claims(p, l.n_rows * l.n_blocks, 1, true);
  for (int64_t u, one; claims.next(u, one);) {
    const int64_t r = u / l.n_blocks;
    const int64_t blk = u % l.n_blocks;
    const int64_t n = a.kept[u];
    if (n == 0) {
      continue;
    }
    const float running_max = running_max_of(-INFINITY, a.block_max + r * l.n_blocks, blk);
    float* scores = a.scores + r * n_kv + blk * kRowBlockKeys;
    float* rescale = a.rescale + r * n_kv + blk * kRowBlockKeys;
    kern.running_max_before(scores, rescale, running_max, n);
    kern.softmax_steps(scores, rescale, rescale, scores, n);
  }
}

// Stage 2: the value rows folded into the part's (row, 16 columns) items, as spans of one row's
// consecutive items, kFoldSpansMax spans at once over the keys they share, each span's running
// output in the part's own scratch; then those columns finished.
void spread_fold(const ComputeParams& p, const RowSetup& f, const FlashRowKernels& kern, const SpreadLayout& l,
                 const SpreadAreas& a, ggml_tensor* dst) {
  const bool f16_output = f.v->type == GGML_TYPE_F16;
  const auto fold = f16_output ? kern.accumulate_spans_f16 : kern.accumulate_spans_f32;
  const size_t elem = f16_output ? sizeof(uint16_t) : sizeof(float);
  const size_t v_stride = f.v->nb[1];
  const int64_t groups = f.d_v / kFoldVectorWidth;
  const Scratch scratch = carve(p, scratch_sizes(dst));
  static_assert(kFoldSpansMax <= kRowGroupMax, "a span's running output in a row's scratch");
  int64_t u0, u1;
  even_share(l.n_rows * groups, p.ith, p.nth, u0, u1);

  struct Span {
    int64_t r, c0;
    int vectors;
    const char* v;  // the row's V at column c0
    float sum;      // the row's running sum, run by the row's first span of the batch
    int sum_span;   // that span
  };
  Span spans[kFoldSpansMax];
  for (int64_t u = u0; u < u1;) {
    int count = 0;
    for (; count < kFoldSpansMax && u < u1; ++count) {
      Span& sp = spans[count];
      sp.r = u / groups;
      const int64_t g0 = u % groups;
      const int64_t g1 = std::min({groups, g0 + kFoldSpanVectors, g0 + (u1 - u)});
      sp.c0 = g0 * kFoldVectorWidth;
      sp.vectors = static_cast<int>(g1 - g0);
      sp.v = spread_row(f, sp.r).v_base + static_cast<size_t>(sp.c0) * elem;
      sp.sum = 0.0f;
      sp.sum_span = count > 0 && spans[count - 1].r == sp.r ? spans[count - 1].sum_span : count;
      u += g1 - g0;
      char* o = reinterpret_cast<char*>(scratch.row[count].output);
      const int64_t width = sp.vectors * kFoldVectorWidth;
      if (f16_output) {
        std::fill(reinterpret_cast<uint16_t*>(o), reinterpret_cast<uint16_t*>(o) + width, float_to_half(0.0f));
      } else {
        std::fill(reinterpret_cast<float*>(o), reinterpret_cast<float*>(o) + width, 0.0f);
      }
    }
    for (int64_t blk = 0; blk < l.n_blocks; ++blk) {
      const int64_t j0 = blk * kRowBlockKeys;
      const int64_t block_keys = std::min(kRowBlockKeys, f.n_kv - j0);
      auto kept = [&](const Span& sp) { return static_cast<int64_t>(a.kept[sp.r * l.n_blocks + blk]); };
      auto keys_of = [&](const Span& sp) { return a.keys + sp.r * f.n_kv + j0; };
      bool pending[kFoldSpansMax];
      for (int i = 0; i < count; ++i) {
        pending[i] = kept(spans[i]) > 0;
      }
      for (int lead = 0; lead < count; ++lead) {
        if (!pending[lead]) {
          continue;
        }
        const int64_t n = kept(spans[lead]);
        // a block that keeps every key reads it through the identity, the rows from the block's start
        const bool whole = n == block_keys;
        FoldSpans fs{};
        for (int i = lead; i < count; ++i) {
          Span& sp = spans[i];
          const bool same_keys =
              sp.r == spans[lead].r ||
              (kept(sp) == n && (whole || std::memcmp(keys_of(sp), keys_of(spans[lead]),
                                                      static_cast<size_t>(n) * sizeof(int32_t)) == 0));
          if (!pending[i] || !same_keys) {
            continue;
          }
          pending[i] = false;
          const int k = fs.count++;
          fs.vectors[k] = sp.vectors;
          fs.out[k] = scratch.row[i].output;
          fs.v[k] = whole ? sp.v + static_cast<size_t>(j0) * v_stride : sp.v;
          fs.rescale[k] = a.rescale + sp.r * f.n_kv + j0;
          fs.weight[k] = a.scores + sp.r * f.n_kv + j0;
          fs.sum[k] = sp.sum_span == i ? &sp.sum : nullptr;
        }
        fold(fs, v_stride, whole ? kBlockIdentity.data() : keys_of(spans[lead]), n);
      }
    }
    for (int i = 0; i < count; ++i) {
      const Span& sp = spans[i];
      const SpreadRow row = spread_row(f, sp.r);
      const float running_max = running_max_of(-INFINITY, a.block_max + sp.r * l.n_blocks, l.n_blocks);
      finish_columns(f, scratch.row[i].output, f16_output, dst, row.h, row.iq, row.b, running_max,
                     spans[sp.sum_span].sum, sp.c0, sp.c0 + sp.vectors * kFoldVectorWidth);
    }
  }
}

void compute_spread(const ComputeParams& p, ggml_tensor* dst, const FlashRowKernels& kern) {
  const RowSetup f(dst);
  const SpreadLayout l = spread_layout(dst);
  const SpreadAreas a = spread_areas(p, l);
  switch (p.stage) {
    case 0: spread_scores(p, f, kern, l, a, dst); break;
    case 1: spread_weights(p, kern, l, a, f.n_kv); break;
    default: spread_fold(p, f, kern, l, a, dst); break;
  }
}

}  // namespace

bool flash_attn_ext_supported(const ggml_tensor* dst) {
  const ggml_tensor* q = dst->src[kSrcQ];
  const ggml_tensor* k = dst->src[kSrcK];
  const ggml_tensor* v = dst->src[kSrcV];
  const ggml_tensor* mask = dst->src[kSrcMask];
  const ggml_tensor* sinks = dst->src[kSrcSinks];
  if (q == nullptr || k == nullptr || v == nullptr || dst->type != GGML_TYPE_F32) {
    return false;
  }
  const int32_t prec = get_op_param_i32(dst, 3);
  if (prec != GGML_PREC_DEFAULT && prec != GGML_PREC_F32) {
    return false;
  }
  if (q->type != GGML_TYPE_F32 || !ggml_is_contiguous_rows(q) || !ggml_is_contiguous_rows(k) ||
      !ggml_is_contiguous_rows(v) || dst->nb[0] != sizeof(float)) {
    return false;
  }
  const ggml_type_traits_cpu* k_traits = ggml_get_type_traits_cpu(k->type);
  if (k_traits->vec_dot == nullptr) {
    return false;
  }
  const ggml_type query_type = k_traits->vec_dot_type;
  if (query_type != GGML_TYPE_F32 && ggml_get_type_traits_cpu(query_type)->from_float == nullptr) {
    return false;
  }
  if (q->ne[0] % ggml_blck_size(query_type) != 0) {
    return false;
  }
  if (v->type != GGML_TYPE_F32 && ggml_get_type_traits(v->type)->to_float == nullptr) {
    return false;
  }
  if (mask != nullptr && mask->type != GGML_TYPE_F16) {
    return false;
  }
  if (sinks != nullptr && (sinks->type != GGML_TYPE_F32 || sinks->ne[0] < q->ne[2])) {
    return false;
  }
  return true;
}

WorkNeeds flash_attn_ext_work_needs(const ggml_tensor* dst) {
  WorkNeeds needs;
  needs.per_thread = scratch_sizes(dst).total();
  if (claims_items(dst) || spread_fits(dst)) {
    needs.counters_per_thread = kWorkAlign;  // one chunk counter a part (ChunkClaims)
  }
  if (uses_wide_recipe(dst)) {
    needs.per_thread = std::max(needs.per_thread, tile_sizes(dst).total());
  }
  if (spread_fits(dst)) {
    needs.shared = spread_layout(dst).total();
  }
  return needs;
}

int flash_attn_ext_stages(const ggml_tensor* dst, int n_parts, int vec_level) {
  return spreads(dst, n_parts, vec_level) ? kSpreadStages : 1;
}

void compute_flash_attn_ext(const ComputeParams& p, ggml_tensor* dst) {
  GGML_ASSERT(flash_attn_ext_supported(dst));
  if (spreads(dst, p.nth, p.vec_level)) {
    compute_spread(p, dst, *flash_row_kernels(p.vec_level));
    return;
  }
  if (tiles_apply(p, dst)) {
    compute_tiled(p, dst, *flash_tile_kernels(p.vec_level));
    return;
  }
  if (const FlashRowKernels* rows = flash_row_kernels(p.vec_level); rows_blocked_apply(rows, dst)) {
    compute_rows_blocked(p, dst, *rows);
    return;
  }
  const RowSetup f(dst);

  const bool wide = uses_wide_recipe(dst);
  const ggml_type query_type = wide ? GGML_TYPE_F32 : ggml_get_type_traits_cpu(f.k->type)->vec_dot_type;
  const ggml_from_float_t convert_query =
      query_type == GGML_TYPE_F32 ? nullptr : ggml_get_type_traits_cpu(query_type)->from_float;
  const ggml_vec_dot_t dot =
      wide ? ggml_get_type_traits_cpu(GGML_TYPE_F32)->vec_dot : ggml_get_type_traits_cpu(f.k->type)->vec_dot;
  const bool f16_output = !wide && f.v->type == GGML_TYPE_F16;

  const Scratch scratch = carve(p, scratch_sizes(dst));
  const RowScratch& s = scratch.row[0];

  const int64_t n_rows = f.n_q * f.n_head * f.n_batch;
  ChunkClaims claims(p, n_rows, row_chunk(p, n_rows, kRowGroupMax), claims_items(dst));
  for (int64_t r0, r1; claims.next(r0, r1);) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t iq = r % f.n_q;
      const int64_t h = (r / f.n_q) % f.n_head;
      const int64_t b = r / (f.n_q * f.n_head);
      const int64_t h_kv = h / f.head_ratio;
      const float slope = f.slopes(h);

      const auto* q_row = reinterpret_cast<const float*>(row_ptr(f.q, iq, h, b));
      if (convert_query != nullptr) {
        convert_query(q_row, s.query, f.d_k);
      } else {
        std::memcpy(s.query, q_row, static_cast<size_t>(f.d_k) * sizeof(float));
      }
      const char* mask_row = f.mask != nullptr ? row_ptr(f.mask, iq, h % f.mask->ne[2], b % f.mask->ne[3]) : nullptr;

      float running_max = -INFINITY;
      float sum = 0.0f;
      if (f16_output) {
        std::fill(s.output16, s.output16 + f.d_v, float_to_half(0.0f));
      } else {
        std::fill(s.output, s.output + f.d_v, 0.0f);
      }

      for (int64_t j = 0; j < f.n_kv; ++j) {
        const float mask_value = f.mask_value(mask_row, j, slope);
        if (mask_value == -INFINITY) {
          continue;
        }
        const char* k_row = row_ptr(f.k, j, h_kv, b);
        float score;
        if (wide) {
          widen_row(f.k->type, k_row, f.d_k, s.key);
          dot(static_cast<int>(f.d_k), &score, 0, s.key, 0, s.query, 0, 1);
        } else {
          dot(static_cast<int>(f.d_k), &score, 0, k_row, 0, s.query, 0, 1);
        }
        score = f.score(score) + mask_value;
        float old_scale;
        float row_weight;
        online_softmax_step(score, running_max, old_scale, row_weight);

        const char* v_row = row_ptr(f.v, j, h_kv, b);
        if (f16_output) {
          update_half(p.vec_level, s.output16, reinterpret_cast<const uint16_t*>(v_row), f.d_v, old_scale, row_weight);
        } else {
          const float* value = reinterpret_cast<const float*>(v_row);
          if (f.v->type != GGML_TYPE_F32) {
            widen_row(f.v->type, v_row, f.d_v, scratch.value);
            value = scratch.value;
          }
          update_float(p.vec_level, s.output, value, f.d_v, old_scale, row_weight);
        }
        sum = softmax_sum_step(sum, old_scale, row_weight);
      }

      finish_row(f, s, f16_output, dst, h, iq, b, running_max, sum);
    }
  }
}

}  // namespace ggml_core
