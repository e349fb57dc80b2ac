/*
 * Decides whether a graph node can run on the Vulkan device and records those that can.
 * op_supported first holds the tensors to the size limits, then asks the op's family about types
 * and shapes; record_op sends the node to the same family's recorder. The two switches list the
 * same ops and must change together. Recorders lean on the earlier check: record_pad, for one,
 * casts its pads without testing their sign.
 */
#include "ggml-compat/src/vulkan/ops/op_table.h"

#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"

namespace ggml_compat::vulkan {

// Room for the lead of a binding that starts below its tensor, at the offset alignment.
constexpr size_t kBindingSlack = 256;

bool is_metadata_op(const ggml_tensor* node) {
  // The back end skips these nodes when it records, so an op that has to write its own output must
  // not be listed here, or that output would never be computed.
  switch (node->op) {
    case GGML_OP_NONE:
    case GGML_OP_VIEW:
    case GGML_OP_RESHAPE:
    case GGML_OP_PERMUTE:
    case GGML_OP_TRANSPOSE: return true;
    default: return false;
  }
}

bool op_supported(const ggml_tensor* node, size_t max_binding_range) {
  // Comes before the size tests because these nodes get no dispatch, so no binding limit applies
  // to them.
  if (is_metadata_op(node)) {
    return true;
  }
  // The slack is added to the tensor's size because a binding may start below the tensor: with a
  // limit of 1024 bytes, 768 pass and 769 don't.
  if (!fits_indices(node) || ggml_nbytes(node) + kBindingSlack > max_binding_range) {
    return false;
  }
  // Sources are held to the same limits as the destination. Unused slots are null and skipped.
  for (const ggml_tensor* src : node->src) {
    if (src != nullptr && (!fits_indices(src) || ggml_nbytes(src) + kBindingSlack > max_binding_range)) {
      return false;
    }
  }
  switch (node->op) {
    case GGML_OP_ADD:
    case GGML_OP_SUB:
    case GGML_OP_MUL:
    case GGML_OP_DIV:
    case GGML_OP_SCALE:
    case GGML_OP_SQR:
    case GGML_OP_SQRT:
    case GGML_OP_LOG:
    case GGML_OP_GLU:
    case GGML_OP_UNARY: return elementwise_supported(node);
    case GGML_OP_CPY:
    case GGML_OP_DUP:
    case GGML_OP_CONT: return copy_supported(node);
    case GGML_OP_GET_ROWS: return get_rows_supported(node);
    case GGML_OP_SET_ROWS: return set_rows_supported(node);
    case GGML_OP_NORM:
    case GGML_OP_RMS_NORM: return norm_supported(node);
    case GGML_OP_SOFT_MAX: return soft_max_supported(node);
    case GGML_OP_MUL_MAT: return mul_mat_supported(node);
    case GGML_OP_ROPE: return rope_supported(node);
    case GGML_OP_IM2COL: return im2col_supported(node);
    case GGML_OP_PAD: return pad_supported(node);
    case GGML_OP_CONCAT: return concat_supported(node);
    case GGML_OP_FLASH_ATTN_EXT: return flash_attn_supported(node);
    case GGML_OP_CONV_2D_DW: return conv_2d_dw_supported(node);
    case GGML_OP_REPEAT:
    case GGML_OP_FILL: return repeat_fill_supported(node);
    default: return false;
  }
}

bool record_op(Recorder& recorder, const ggml_tensor* node) {
  // Metadata ops fall to the default and return false although op_supported accepts them, so the
  // caller must leave them out first, as graph_compute does with has_work.
  switch (node->op) {
    case GGML_OP_ADD:
    case GGML_OP_SUB:
    case GGML_OP_MUL:
    case GGML_OP_DIV:
    case GGML_OP_SCALE:
    case GGML_OP_SQR:
    case GGML_OP_SQRT:
    case GGML_OP_LOG:
    case GGML_OP_GLU:
    case GGML_OP_UNARY: return record_elementwise(recorder, node);
    case GGML_OP_CPY:
    case GGML_OP_DUP:
    case GGML_OP_CONT: return record_copy(recorder, node);
    case GGML_OP_GET_ROWS: return record_get_rows(recorder, node);
    case GGML_OP_SET_ROWS: return record_set_rows(recorder, node);
    case GGML_OP_NORM:
    case GGML_OP_RMS_NORM: return record_norm(recorder, node);
    case GGML_OP_SOFT_MAX: return record_soft_max(recorder, node);
    case GGML_OP_MUL_MAT: return record_mul_mat(recorder, node);
    case GGML_OP_ROPE: return record_rope(recorder, node);
    case GGML_OP_IM2COL: return record_im2col(recorder, node);
    case GGML_OP_PAD: return record_pad(recorder, node);
    case GGML_OP_CONCAT: return record_concat(recorder, node);
    case GGML_OP_FLASH_ATTN_EXT: return record_flash_attn(recorder, node);
    case GGML_OP_CONV_2D_DW: return record_conv_2d_dw(recorder, node);
    case GGML_OP_REPEAT:
    case GGML_OP_FILL: return record_repeat_fill(recorder, node);
    default: return false;
  }
}

}  // namespace ggml_compat::vulkan
