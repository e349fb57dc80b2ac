// flash_attn_ext: F32 queries, F32 or F16 keys and values, an optional F16 mask, key heads shared
// by groups of query heads, the logit soft cap. ALiBi slopes and sinks are left to the CPU, as
// are rows too long for the shader's shared memory.
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

#include <string>

namespace ggml_compat::vulkan {
namespace {

constexpr int kQ = 0, kK = 1, kV = 2, kMask = 3, kSinks = 4;
// The row shader's shared arrays: scores of every key, and the query row.
constexpr int64_t kMaxKeys = 3072;
constexpr int64_t kMaxKeyDim = 512;
// The tiled shader: heads of this size, keys and values of one type, blocks of this many queries.
// Below a quarter block the row shader, which spreads one query's keys over a workgroup, keeps
// more lanes busy.
constexpr int64_t kTiledHeadDim = 64;
constexpr int64_t kQueryBlock = 64;
constexpr int64_t kTiledMinQueries = kQueryBlock / 4;

// The tiled shader reads key and value rows four elements at a time: each must start on a
// four-element boundary (offset and strides in elements).
bool quad_rows(const Binding& binding, const uint32_t (&nb)[4]) {
  return binding.word_offset % 4 == 0 && nb[1] % 4 == 0 && nb[2] % 4 == 0 && nb[3] % 4 == 0;
}

bool packed_rows(const ggml_tensor* t) {
  return (is_type(t, GGML_TYPE_F32) || is_type(t, GGML_TYPE_F16)) && t->nb[0] == ggml_type_size(t->type);
}

}  // namespace

bool flash_attn_supported(const ggml_tensor* node) {
  const ggml_tensor* q = node->src[kQ];
  const ggml_tensor* k = node->src[kK];
  const ggml_tensor* v = node->src[kV];
  const ggml_tensor* mask = node->src[kMask];
  if (!is_type(node, GGML_TYPE_F32) || node->nb[0] != sizeof(float) || !is_type(q, GGML_TYPE_F32) || !packed_rows(q) ||
      !packed_rows(k) || !packed_rows(v) || node->src[kSinks] != nullptr) {
    return false;
  }
  if (param_f32(node, 1) != 0.0f) {
    return false;  // ALiBi
  }
  if (mask != nullptr && (!is_type(mask, GGML_TYPE_F16) || mask->nb[0] != 2 || mask->ne[1] < q->ne[1])) {
    return false;
  }
  return q->ne[0] == k->ne[0] && q->ne[0] <= kMaxKeyDim && k->ne[1] <= kMaxKeys && v->ne[1] == k->ne[1] &&
         k->ne[2] > 0 && q->ne[2] % k->ne[2] == 0 && v->ne[2] == k->ne[2] && k->ne[3] == q->ne[3] &&
         v->ne[3] == q->ne[3] && q->ne[1] <= kMaxGroups && q->ne[2] <= kMaxGroups && q->ne[3] <= kMaxGroups;
}

bool record_flash_attn(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* q = node->src[kQ];
  const ggml_tensor* k = node->src[kK];
  const ggml_tensor* v = node->src[kV];
  const ggml_tensor* mask = node->src[kMask];
  uint32_t q_nb[4], k_nb[4], v_nb[4], d_nb[4];
  if (!strides_of(q, q_nb) || !strides_of(k, k_nb) || !strides_of(v, v_nb) || !strides_of(node, d_nb)) {
    return false;
  }
  OpParams params;
  shape_of(node, params.ne);
  params.a_ne[0] = static_cast<uint32_t>(q->ne[0]);
  params.a_ne[1] = static_cast<uint32_t>(k->ne[1]);
  params.a_ne[2] = static_cast<uint32_t>(k->ne[2]);
  params.a_ne[3] = mask != nullptr ? 1u : 0u;
  for (int i = 0; i < 3; ++i) {
    params.a_nb[i] = q_nb[i + 1];
    params.b_ne[i] = k_nb[i + 1];
    params.b_nb[i] = v_nb[i + 1];
    params.d_nb[i] = d_nb[i + 1];
  }
  params.f0 = param_f32(node, 0);
  params.f1 = param_f32(node, 2);
  Binding bq, bk, bv, bd, bm;
  if (!recorder.bind(q, 4, bq) || !recorder.bind(k, word_size(k->type), bk) ||
      !recorder.bind(v, word_size(v->type), bv) || !recorder.bind(node, 4, bd)) {
    return false;
  }
  if (mask != nullptr) {
    uint32_t m_nb[4];
    if (!recorder.bind(mask, 2, bm) || !strides_of(mask, m_nb)) {
      return false;
    }
    params.a_nb[3] = m_nb[1];
    params.d_nb[3] = m_nb[2];
    params.u0 = m_nb[3];
    params.b_ne[3] = static_cast<uint32_t>(mask->ne[2]);
    params.b_nb[3] = static_cast<uint32_t>(mask->ne[3]);
    params.u1 = bm.word_offset;
  } else {
    params.b_ne[3] = 1;
    params.b_nb[3] = 1;
  }
  const bool tiled = q->ne[0] == kTiledHeadDim && v->ne[0] == kTiledHeadDim && k->type == v->type &&
                     q->ne[1] >= kTiledMinQueries && quad_rows(bk, k_nb) && quad_rows(bv, v_nb);
  const std::string shader = std::string(tiled ? "flash_attn_tiled_d64_k" : "flash_attn_k") +
                             (k->type == GGML_TYPE_F16 ? "16" : "32") + "_v" + (v->type == GGML_TYPE_F16 ? "16" : "32");
  const int64_t query_groups = tiled ? (q->ne[1] + kQueryBlock - 1) / kQueryBlock : q->ne[1];
  const uint32_t groups[3] = {static_cast<uint32_t>(query_groups), static_cast<uint32_t>(q->ne[2]),
                              static_cast<uint32_t>(q->ne[3])};
  return recorder.dispatch(shader.c_str(), bq, bk, bv, bd, params, groups, bm);
}

}  // namespace ggml_compat::vulkan
