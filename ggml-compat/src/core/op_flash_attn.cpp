// Flash attention: for each query row of each head, an online softmax over the keys that folds the
// value rows into a running output, so the score matrix is never stored. One thread computes one
// whole output row, so the result does not depend on the thread count.
//
// Two numeric recipes, chosen by shape as other CPU builds of this API choose theirs:
// - row recipe (default): the query is converted to K's activation format (F16 K: rounded to F16,
//   quantised K: quantised like a mul_mat activation) and scored with K's dot product; with an F16
//   V the running output is kept in F16, rounded after every rescale and every added row;
// - wide recipe (F32 or F16 K and V of one type, many queries, D_v filling whole vector lanes):
//   K and V widened to F32, the query kept F32, F32 accumulation throughout.
// The key range is never split across threads (that would make the result depend on the count).
#include "core/alibi.h"
#include "core/ops.h"
#include "core/row_io.h"
#include "core/tensor_impl.h"

#include "ggml-cpu.h"

#include <algorithm>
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

bool uses_wide_recipe(const ggml_tensor * dst) {
    const ggml_tensor * q = dst->src[kSrcQ];
    const ggml_tensor * k = dst->src[kSrcK];
    const ggml_tensor * v = dst->src[kSrcV];
    return q->type == GGML_TYPE_F32 && k->type == v->type &&
           (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16) && q->ne[1] >= kWideMinQueries &&
           v->ne[0] % kWideLaneWidth == 0;
}

size_t align_up(size_t n) {
    return (n + kWorkAlign - 1) / kWorkAlign * kWorkAlign;
}

// Per-thread scratch, carved in this order.
struct Scratch {
    char * query;       // the query in K's activation format (row recipe) or F32
    float * key;        // a key row widened to F32 (wide recipe)
    float * value;      // a value row widened to F32
    float * output;     // the F32 running output
    uint16_t * output16; // the F16 running output (row recipe with F16 V)
};

struct ScratchSizes {
    size_t query, key, value, output, output16;

    size_t total() const { return query + key + value + output + output16; }
};

ScratchSizes scratch_sizes(const ggml_tensor * dst) {
    const int64_t d_k = dst->src[kSrcQ]->ne[0];
    const int64_t d_v = dst->src[kSrcV]->ne[0];
    ScratchSizes sizes{};
    // every activation format takes at most 4 bytes per element, so an F32 row fits any of them
    sizes.query = align_up(static_cast<size_t>(d_k) * sizeof(float));
    sizes.key = align_up(static_cast<size_t>(d_k) * sizeof(float));
    sizes.value = align_up(static_cast<size_t>(d_v) * sizeof(float));
    sizes.output = align_up(static_cast<size_t>(d_v) * sizeof(float));
    sizes.output16 = align_up(static_cast<size_t>(d_v) * sizeof(uint16_t));
    return sizes;
}

Scratch carve(const ComputeParams & p, const ScratchSizes & sizes) {
    GGML_ASSERT(p.scratch != nullptr && p.scratch_size >= sizes.total());
    char * at = static_cast<char *>(p.scratch);
    Scratch s{};
    s.query = at;
    at += sizes.query;
    s.key = reinterpret_cast<float *>(at);
    at += sizes.key;
    s.value = reinterpret_cast<float *>(at);
    at += sizes.value;
    s.output = reinterpret_cast<float *>(at);
    at += sizes.output;
    s.output16 = reinterpret_cast<uint16_t *>(at);
    return s;
}

// Widens a row of a plain or quantised type into floats.
void widen_row(ggml_type type, const char * row, int64_t n, float * out) {
    if (type == GGML_TYPE_F32) {
        std::memcpy(out, row, static_cast<size_t>(n) * sizeof(float));
        return;
    }
    ggml_get_type_traits(type)->to_float(row, out, n);
}

} // namespace

bool flash_attn_ext_supported(const ggml_tensor * dst) {
    const ggml_tensor * q = dst->src[kSrcQ];
    const ggml_tensor * k = dst->src[kSrcK];
    const ggml_tensor * v = dst->src[kSrcV];
    const ggml_tensor * mask = dst->src[kSrcMask];
    const ggml_tensor * sinks = dst->src[kSrcSinks];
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
    const ggml_type_traits_cpu * k_traits = ggml_get_type_traits_cpu(k->type);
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

WorkNeeds flash_attn_ext_work_needs(const ggml_tensor * dst) {
    WorkNeeds needs;
    needs.per_thread = scratch_sizes(dst).total();
    return needs;
}

void compute_flash_attn_ext(const ComputeParams & p, ggml_tensor * dst) {
    GGML_ASSERT(flash_attn_ext_supported(dst));
    const ggml_tensor * q = dst->src[kSrcQ];
    const ggml_tensor * k = dst->src[kSrcK];
    const ggml_tensor * v = dst->src[kSrcV];
    const ggml_tensor * mask = dst->src[kSrcMask];
    const ggml_tensor * sinks = dst->src[kSrcSinks];

    const int64_t d_k = q->ne[0];
    const int64_t d_v = v->ne[0];
    const int64_t n_q = q->ne[1];
    const int64_t n_head = q->ne[2];
    const int64_t n_batch = q->ne[3];
    const int64_t n_kv = k->ne[1];
    const int64_t head_ratio = n_head / k->ne[2];

    float scale = get_op_param_f32(dst, 0);
    const float max_bias = get_op_param_f32(dst, 1);
    const float softcap = get_op_param_f32(dst, 2);
    if (softcap != 0.0f) {
        scale /= softcap;
    }
    const AlibiSlopes slopes(max_bias, n_head);

    const bool wide = uses_wide_recipe(dst);
    const ggml_type query_type = wide ? GGML_TYPE_F32 : ggml_get_type_traits_cpu(k->type)->vec_dot_type;
    const ggml_from_float_t convert_query =
        query_type == GGML_TYPE_F32 ? nullptr : ggml_get_type_traits_cpu(query_type)->from_float;
    const ggml_vec_dot_t dot =
        wide ? ggml_get_type_traits_cpu(GGML_TYPE_F32)->vec_dot : ggml_get_type_traits_cpu(k->type)->vec_dot;
    const bool f16_output = !wide && v->type == GGML_TYPE_F16;

    const Scratch s = carve(p, scratch_sizes(dst));

    int64_t r0, r1;
    split_range(n_q * n_head * n_batch, p.ith, p.nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t iq = r % n_q;
        const int64_t h = (r / n_q) % n_head;
        const int64_t b = r / (n_q * n_head);
        const int64_t h_kv = h / head_ratio;
        const float slope = slopes(h);

        const auto * q_row = reinterpret_cast<const float *>(row_ptr(q, iq, h, b));
        if (convert_query != nullptr) {
            convert_query(q_row, s.query, d_k);
        } else {
            std::memcpy(s.query, q_row, static_cast<size_t>(d_k) * sizeof(float));
        }
        const char * mask_row = mask != nullptr ? row_ptr(mask, iq, h % mask->ne[2], b % mask->ne[3]) : nullptr;

        float running_max = -INFINITY;
        float sum = 0.0f;
        if (f16_output) {
            std::fill(s.output16, s.output16 + d_v, float_to_half(0.0f));
        } else {
            std::fill(s.output, s.output + d_v, 0.0f);
        }

        for (int64_t j = 0; j < n_kv; ++j) {
            const float mask_value =
                mask_row != nullptr ? slope * half_to_float(load_u16(reinterpret_cast<const uint8_t *>(
                                                  mask_row + j * mask->nb[0])))
                                    : 0.0f;
            if (mask_value == -INFINITY) {
                continue;
            }
            const char * k_row = row_ptr(k, j, h_kv, b);
            float score;
            if (wide) {
                widen_row(k->type, k_row, d_k, s.key);
                dot(static_cast<int>(d_k), &score, 0, s.key, 0, s.query, 0, 1);
            } else {
                dot(static_cast<int>(d_k), &score, 0, k_row, 0, s.query, 0, 1);
            }
            score = softcap != 0.0f ? softcap * std::tanh(score * scale) : score * scale;
            score += mask_value;

            float old_scale = 1.0f;  // factor for what was accumulated so far
            float row_weight = 1.0f; // weight of this value row
            if (score > running_max) {
                old_scale = std::exp(running_max - score);
                running_max = score;
            } else {
                row_weight = std::exp(score - running_max);
            }

            const char * v_row = row_ptr(v, j, h_kv, b);
            if (f16_output) {
                const auto * v16 = reinterpret_cast<const uint8_t *>(v_row);
                if (old_scale != 1.0f) {
                    for (int64_t d = 0; d < d_v; ++d) {
                        s.output16[d] = float_to_half(half_to_float(s.output16[d]) * old_scale);
                    }
                }
                for (int64_t d = 0; d < d_v; ++d) {
                    s.output16[d] =
                        float_to_half(half_to_float(s.output16[d]) + half_to_float(load_u16(v16 + 2 * d)) * row_weight);
                }
            } else {
                if (old_scale != 1.0f) {
                    for (int64_t d = 0; d < d_v; ++d) {
                        s.output[d] *= old_scale;
                    }
                }
                widen_row(v->type, v_row, d_v, s.value);
                for (int64_t d = 0; d < d_v; ++d) {
                    s.output[d] += s.value[d] * row_weight;
                }
            }
            sum = sum * old_scale + row_weight;
        }

        if (f16_output) {
            for (int64_t d = 0; d < d_v; ++d) {
                s.output[d] = half_to_float(s.output16[d]);
            }
        }

        if (sinks != nullptr) {
            // the sink joins the normalisation like one more key whose value row is zero
            float sink;
            std::memcpy(&sink, static_cast<const char *>(sinks->data) + h * sinks->nb[0], sizeof sink);
            float old_scale = 1.0f;
            float sink_weight = 1.0f;
            if (sink > running_max) {
                old_scale = std::exp(running_max - sink);
                running_max = sink;
            } else {
                sink_weight = std::exp(sink - running_max);
            }
            for (int64_t d = 0; d < d_v; ++d) {
                s.output[d] *= old_scale;
            }
            sum = sum * old_scale + sink_weight;
        }

        // every key masked: the row is zero rather than 0/0
        const float inv_sum = sum == 0.0f ? 0.0f : 1.0f / sum;
        auto * out = reinterpret_cast<float *>(row_ptr(dst, h, iq, b));
        for (int64_t d = 0; d < d_v; ++d) {
            out[d] = s.output[d] * inv_sum;
        }
    }
}

} // namespace ggml_core
