// mul_mat with F32, F16, Q8_0, Q4_0 or Q4_K weights and F32 activations: the matrix-vector form
// for a single column, the broadcast form for products with many columns on a device that runs on
// the CPU, the register-blocked form for other products large both ways, the tiled form otherwise.
// The weights repeat over the activations' batches.
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

#include <algorithm>
#include <string>

namespace ggml_compat::vulkan {
namespace {

constexpr int64_t kTile = 16;
// Output rows one workgroup of the vector form takes at a time (ROWS in mul_mat_vec.comp).
constexpr int64_t kVectorRows = 4;
// Invocations in one workgroup of either vector form.
constexpr int64_t kVectorInvocations = 64;

const char* type_suffix(ggml_type type) {
  switch (type) {
    case GGML_TYPE_F32: return "f32";
    case GGML_TYPE_F16: return "f16";
    case GGML_TYPE_Q8_0: return "q8_0";
    case GGML_TYPE_Q4_0: return "q4_0";
    case GGML_TYPE_Q4_K: return "q4_k";
    default: return nullptr;
  }
}

bool quantised(ggml_type type) { return type == GGML_TYPE_Q8_0 || type == GGML_TYPE_Q4_0 || type == GGML_TYPE_Q4_K; }

// The register-blocked form (64 x 32 tiles) pays off once a product fills at least half a tile
// each way; narrower products keep the 16 x 16 tiles, which waste less on the edges.
constexpr int64_t kBlockedRows = 64;
constexpr int64_t kBlockedCols = 32;
bool blocked(const ggml_tensor* node) { return node->ne[0] >= kBlockedRows / 2 && node->ne[1] >= kBlockedCols / 2; }

// The broadcast form (16 rows x 128 columns a workgroup) once a product fills a whole tile's rows
// and more columns than one blocked tile, on a device that takes it: on the software device it
// runs the encoder's products 3 to 4 times as fast as the blocked form, and 2048 x 48 outputs 1.5
// times, while at 32 columns or fewer the blocked form's single tile is faster.
constexpr int64_t kBroadcastRows = 16;
constexpr int64_t kBroadcastCols = 128;
// It reads b, and F32 or F16 weights, four elements at a time, so it needs K a multiple of 4 and
// every row of those starting on a four-element boundary (offsets and strides in elements).
bool quad_rows(uint32_t word_offset, const uint32_t (&nb)[4]) {
  return nb[0] == 1 && word_offset % 4 == 0 && nb[1] % 4 == 0 && nb[2] % 4 == 0 && nb[3] % 4 == 0;
}
bool broadcast(const ggml_tensor* node, const Context& context, const OpParams& params, const Binding& a,
               const Binding& b) {
  const bool rows_fit = node->src[0]->ne[0] % 4 == 0 && quad_rows(b.word_offset, params.b_nb) &&
                        (quantised(node->src[0]->type) || quad_rows(a.word_offset, params.a_nb));
  return context.broadcast_products() && rows_fit && node->ne[0] >= kBroadcastRows && node->ne[1] > kBlockedCols;
}

// The vector form that reads whole vectors (mul_mat_vec_rows.comp) on a device with subgroup
// arithmetic: F32 or F16 weights whose rows start on four-element (F32) or eight-element (F16)
// boundaries, and b's rows on four-element ones, both with contiguous elements.
constexpr int64_t kVectorRowsPerSubgroup = 8;
bool wide_vector(const ggml_tensor* node, const OpParams& params, const Binding& a, const Binding& b) {
  const ggml_type type = node->src[0]->type;
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    return false;
  }
  const uint32_t width = type == GGML_TYPE_F16 ? 8 : 4;
  const bool a_rows = params.a_nb[0] == 1 && a.word_offset % width == 0 && params.a_nb[1] % width == 0 &&
                      params.a_nb[2] % width == 0 && params.a_nb[3] % width == 0;
  return a_rows && quad_rows(b.word_offset, params.b_nb);
}

}  // namespace

bool mul_mat_supported(const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  const ggml_tensor* b = node->src[1];
  // F32 activations for every weight type; half activations for half weights (the convolutions'
  // products of gathered windows and half kernels).
  const bool activations = is_type(b, GGML_TYPE_F32) || (is_type(b, GGML_TYPE_F16) && a->type == GGML_TYPE_F16);
  if (type_suffix(a->type) == nullptr || !activations || !is_type(node, GGML_TYPE_F32)) {
    return false;
  }
  if (quantised(a->type) && a->nb[0] != ggml_type_size(a->type)) {
    return false;  // quantised rows are read block by block
  }
  return a->ne[0] == b->ne[0] && b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0 && node->ne[1] <= kMaxGroups &&
         node->ne[2] * node->ne[3] <= kMaxGroups && (node->ne[0] + kTile - 1) / kTile <= kMaxGroups;
}

bool record_mul_mat(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  const ggml_tensor* b = node->src[1];
  OpParams params;
  shape_of(node, params.ne);
  shape_of(a, params.a_ne);
  params.u0 = static_cast<uint32_t>(a->ne[0]);
  Binding ba, bb, bd;
  if (!recorder.bind(a, word_size(a->type), ba) || !recorder.bind(b, word_size(b->type), bb) ||
      !recorder.bind(node, 4, bd) || !strides_of(a, params.a_nb) || !strides_of(b, params.b_nb) ||
      !strides_of(node, params.d_nb)) {
    return false;
  }
  const bool vector = node->ne[1] == 1;
  const uint32_t batches = static_cast<uint32_t>(node->ne[2] * node->ne[3]);
  uint32_t groups[3];
  const uint32_t subgroup = recorder.context().subgroup_reductions();
  const bool wide = !vector && broadcast(node, recorder.context(), params, ba, bb);
  const bool vector_rows = vector && subgroup != 0 && wide_vector(node, params, ba, bb);
  if (vector) {
    // Several rows per subgroup at a time, one, or kVectorRows through shared memory.
    const int64_t rows = vector_rows     ? kVectorInvocations / subgroup * kVectorRowsPerSubgroup
                         : subgroup != 0 ? kVectorInvocations / subgroup
                                         : kVectorRows;
    groups[0] = static_cast<uint32_t>(std::min((node->ne[0] + rows - 1) / rows, kMaxGroups));
    groups[1] = 1;
  } else {
    const int64_t rows = wide ? kBroadcastRows : blocked(node) ? kBlockedRows : kTile;
    const int64_t cols = wide ? kBroadcastCols : blocked(node) ? kBlockedCols : kTile;
    groups[0] = static_cast<uint32_t>((node->ne[0] + rows - 1) / rows);
    groups[1] = static_cast<uint32_t>((node->ne[1] + cols - 1) / cols);
  }
  groups[2] = batches;
  const char* form = vector_rows     ? "mul_mat_vec_rows_"
                     : vector        ? (subgroup != 0 ? "mul_mat_vec_sg_" : "mul_mat_vec_")
                     : wide          ? "mul_mat_broadcast_"
                     : blocked(node) ? "mul_mat_blocked_"
                                     : "mul_mat_tiled_";
  const std::string shader = std::string(form) + type_suffix(a->type) + (b->type == GGML_TYPE_F16 ? "_b16" : "");
  return recorder.dispatch(shader.c_str(), ba, bb, Binding{}, bd, params, groups);
}

}  // namespace ggml_compat::vulkan
