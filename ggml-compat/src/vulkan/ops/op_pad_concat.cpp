// pad (zeros or wrap-around, F32) and concat (F32 or F16): one invocation per output element.
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

namespace ggml_compat::vulkan {
namespace {

// The pad slots: left and right of dimensions 0 to 3, then the wrap-around flag.
constexpr int kPadCircular = 8;

// Shared tail of both recorders. The caller fills the source side of params and binds the sources;
// this adds the destination's strides and binding, so params is changed in place. The third source
// slot gets an empty Binding, as neither op has a third source.
bool record_by_element(Recorder& recorder, const char* shader, const ggml_tensor* node, OpParams& params,
                       const Binding& a, const Binding& b) {
  uint32_t groups[3];
  if (!grid_for(static_cast<uint64_t>(ggml_nelements(node)), 256, groups)) {
    return false;
  }
  Binding bd;
  return recorder.bind(node, word_size(node->type), bd) && strides_of(node, params.d_nb) &&
         recorder.dispatch(shader, a, b, Binding{}, bd, params, groups);
}

}  // namespace

bool pad_supported(const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  if (!is_type(a, GGML_TYPE_F32) || !is_type(node, GGML_TYPE_F32)) {
    return false;
  }
  for (int d = 0; d < 4; ++d) {
    const int64_t left = node->op_params[2 * d];
    const int64_t right = node->op_params[2 * d + 1];
    // The destination must be exactly the source plus its pads: an extent of 5 with 1 on the left
    // and 2 on the right needs 8. record_pad relies on this, since it never passes the right pads
    // on.
    if (left < 0 || right < 0 || node->ne[d] != a->ne[d] + left + right) {
      return false;
    }
  }
  // Wrapping around takes its values from the source, so an empty source can't feed it. Zero
  // padding needs no source element and is allowed.
  return node->op_params[kPadCircular] == 0 || !ggml_is_empty(a);
}

bool record_pad(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  OpParams params;
  shape_of(node, params.ne);
  shape_of(a, params.a_ne);
  for (int d = 0; d < 4; ++d) {
    // Pad has no second source, so b_ne carries the left pads. The cast keeps their value because
    // pad_supported refuses negative ones.
    params.b_ne[d] = static_cast<uint32_t>(node->op_params[2 * d]);
  }
  params.u0 = node->op_params[kPadCircular] != 0 ? 1u : 0u;
  Binding ba;
  if (!recorder.bind(a, 4, ba) || !strides_of(a, params.a_nb)) {
    return false;
  }
  return record_by_element(recorder, "pad", node, params, ba, Binding{});
}

bool concat_supported(const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  const ggml_tensor* b = node->src[1];
  const bool plain = is_type(a, GGML_TYPE_F32) || is_type(a, GGML_TYPE_F16);
  // One shader and one word size serve both sources and the destination, so all three types must
  // match. b is tested for null before its type is read.
  if (!plain || b == nullptr || b->type != a->type || node->type != a->type) {
    return false;
  }
  const int32_t dim = node->op_params[0];
  if (dim < 0 || dim > 3) {
    return false;
  }
  for (int d = 0; d < 4; ++d) {
    // Only the joined dimension may differ: along dimension 1, {4,3,1,1} and {4,2,1,1} give
    // {4,5,1,1}.
    const int64_t expected = d == dim ? a->ne[d] + b->ne[d] : a->ne[d];
    if (node->ne[d] != expected || (d != dim && b->ne[d] != a->ne[d])) {
      return false;
    }
  }
  return true;
}

bool record_concat(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  const ggml_tensor* b = node->src[1];
  OpParams params;
  shape_of(node, params.ne);
  shape_of(a, params.a_ne);
  // Only the axis and a's shape are sent. b's extents follow from them: equal to a's off the axis,
  // and the rest of the destination's extent on it.
  params.u0 = static_cast<uint32_t>(node->op_params[0]);
  const uint32_t word = word_size(a->type);
  Binding ba, bb;
  if (!recorder.bind(a, word, ba) || !recorder.bind(b, word, bb) || !strides_of(a, params.a_nb) ||
      !strides_of(b, params.b_nb)) {
    return false;
  }
  return record_by_element(recorder, a->type == GGML_TYPE_F32 ? "concat_f32" : "concat_f16", node, params, ba, bb);
}

}  // namespace ggml_compat::vulkan
