// Maps each operation to its kernel, its type check and its work-buffer needs.
#include "ggml-compat/src/cpu/ops.h"

#include <algorithm>

namespace ggml_core {

// Routes a graph node by its op code to the functions that check, size and run it, holding no
// state of its own. The switches have to agree: an op that cpu_supports_op accepts and
// node_needs_compute does not skip needs a case in compute_forward, or the run aborts. If its
// kernel uses scratch or shared memory, op_work_needs must reserve at least what the kernel takes
// from ComputeParams. Adding an operation therefore means visiting each switch here, not just the
// one that runs it.
bool node_needs_compute(const ggml_tensor* node) {
  switch (node->op) {
    case GGML_OP_NONE:
    case GGML_OP_RESHAPE:
    case GGML_OP_VIEW:
    case GGML_OP_PERMUTE:
    case GGML_OP_TRANSPOSE: return false;
    // An empty result has no element to write, so its kernel is never entered with a zero
    // dimension in the output.
    default: return !ggml_is_empty(node);
  }
}

bool cpu_supports_op(const ggml_tensor* node) {
  switch (node->op) {
    // These only describe data another tensor holds, so there is no type to refuse;
    // compute_forward has no case for them.
    case GGML_OP_NONE:
    case GGML_OP_RESHAPE:
    case GGML_OP_VIEW:
    case GGML_OP_PERMUTE:
    case GGML_OP_TRANSPOSE: return true;
    case GGML_OP_ADD:
    case GGML_OP_SUB:
    case GGML_OP_MUL:
    case GGML_OP_DIV: return binary_supported(node);
    case GGML_OP_UNARY:
    case GGML_OP_GLU:
    case GGML_OP_SQR:
    case GGML_OP_SQRT:
    case GGML_OP_LOG:
    case GGML_OP_SCALE: return unary_supported(node);
    case GGML_OP_SUM:
    case GGML_OP_SUM_ROWS:
    case GGML_OP_MEAN:
    case GGML_OP_ARGMAX:
    case GGML_OP_REPEAT: return reduce_supported(node);
    case GGML_OP_NORM:
    case GGML_OP_RMS_NORM: return norm_supported(node);
    case GGML_OP_SOFT_MAX: return soft_max_supported(node);
    case GGML_OP_MUL_MAT: return mul_mat_supported(node);
    case GGML_OP_DUP:
    case GGML_OP_CONT:
    case GGML_OP_CPY: return copy_supported(node);
    case GGML_OP_GET_ROWS: return get_rows_supported(node);
    // attention, rotary, row writes, concat, fill
    case GGML_OP_FLASH_ATTN_EXT: return flash_attn_ext_supported(node);
    case GGML_OP_ROPE: return rope_supported(node);
    case GGML_OP_SET_ROWS: return set_rows_supported(node);
    case GGML_OP_CONCAT: return concat_supported(node);
    case GGML_OP_FILL: return fill_supported(node);
    // padding, im2col, convolution, group norm
    case GGML_OP_PAD: return pad_supported(node);
    case GGML_OP_IM2COL: return im2col_supported(node);
    case GGML_OP_CONV_2D_DW: return conv_2d_dw_supported(node);
    case GGML_OP_GROUP_NORM: return group_norm_supported(node);
    default: return false;
  }
}

// n_parts and vec_level must be the values the compute then runs with, because
// compute_flash_attn_ext repeats the same test from p.nth and p.vec_level. If it fits, a node of 8
// query rows on 6 parts has a share of 2, and 2 * 6 > 8 gives three stages; on 8 parts the split
// is even and one stage does. Reporting one stage for a spread node would stop after the scores,
// with no output written.
int op_stages(const ggml_tensor* node, int n_parts, int vec_level) {
  switch (node->op) {
    case GGML_OP_MUL_MAT: return mul_mat_stages(node);
    case GGML_OP_FLASH_ATTN_EXT: return flash_attn_ext_stages(node, n_parts, vec_level);
    default: return 1;
  }
}

// Neither thread count nor vector level is known here, so the answer has to cover whichever path
// the kernel later takes.
WorkNeeds op_work_needs(const ggml_tensor* node) {
  const ggml_tensor* src0 = node->src[0];
  WorkNeeds needs;
  switch (node->op) {
    case GGML_OP_MUL_MAT: return mul_mat_work_needs(node);
    // The operands are counted separately because src[1] may be narrower and repeat along the row:
    // widths 8 and 1 need 9 floats, 36 bytes.
    case GGML_OP_ADD:
    case GGML_OP_SUB:
    case GGML_OP_MUL:
    case GGML_OP_DIV:
      // one row of each operand as floats
      needs.per_thread = static_cast<size_t>(node->ne[0] + node->src[1]->ne[0]) * sizeof(float);
      break;
    case GGML_OP_GLU:
      // the input row (both halves) and the output row
      needs.per_thread = static_cast<size_t>(src0->ne[0] + node->ne[0]) * sizeof(float);
      break;
    case GGML_OP_UNARY:
    case GGML_OP_SQR:
    case GGML_OP_SQRT:
    case GGML_OP_LOG:
    case GGML_OP_SCALE:
    case GGML_OP_SOFT_MAX:
    case GGML_OP_SUM:
    case GGML_OP_SUM_ROWS:
    case GGML_OP_MEAN:
    case GGML_OP_GET_ROWS:
      // The wider side decides: a sum has one element per row, but its source row of 4096 still
      // needs 16384 bytes.
      needs.per_thread = static_cast<size_t>(std::max(node->ne[0], src0->ne[0])) * sizeof(float);
      break;
    case GGML_OP_DUP:
    case GGML_OP_CONT:
    // compute_copy walks source rows, so the source width counts even when the destination has
    // another shape; only type conversions touch this row.
    case GGML_OP_CPY: needs.per_thread = static_cast<size_t>(src0->ne[0]) * sizeof(float); break;
    // attention, rotary, row writes: one row as floats (flash attention: its own areas)
    case GGML_OP_FLASH_ATTN_EXT: return flash_attn_ext_work_needs(node);
    case GGML_OP_ROPE:
      // the row plus the rotation factors of one position (two per rotated element)
      needs.per_thread = 3 * static_cast<size_t>(src0->ne[0]) * sizeof(float);
      break;
    case GGML_OP_SET_ROWS: needs.per_thread = static_cast<size_t>(src0->ne[0]) * sizeof(float); break;
    default: break;
  }
  return needs;
}

// One call does one part's share of one stage, so a node is complete only after every part has run
// each stage op_stages reports.
void compute_forward(const ComputeParams& p, ggml_tensor* node) {
  switch (node->op) {
    case GGML_OP_ADD:
    case GGML_OP_SUB:
    case GGML_OP_MUL:
    case GGML_OP_DIV: compute_binary(p, node); return;
    case GGML_OP_UNARY:
    case GGML_OP_SQR:
    case GGML_OP_SQRT:
    case GGML_OP_LOG:
    case GGML_OP_SCALE: compute_unary(p, node); return;
    case GGML_OP_GLU: compute_glu(p, node); return;
    case GGML_OP_SUM:
    case GGML_OP_SUM_ROWS:
    case GGML_OP_MEAN:
    case GGML_OP_ARGMAX:
    case GGML_OP_REPEAT: compute_reduce(p, node); return;
    case GGML_OP_NORM:
    case GGML_OP_RMS_NORM: compute_norm(p, node); return;
    case GGML_OP_SOFT_MAX: compute_soft_max(p, node); return;
    case GGML_OP_MUL_MAT: compute_mul_mat(p, node); return;
    case GGML_OP_DUP:
    case GGML_OP_CONT:
    case GGML_OP_CPY: compute_copy(p, node); return;
    case GGML_OP_GET_ROWS: compute_get_rows(p, node); return;
    // attention, rotary, row writes, concat, fill
    case GGML_OP_FLASH_ATTN_EXT: compute_flash_attn_ext(p, node); return;
    case GGML_OP_ROPE: compute_rope(p, node); return;
    case GGML_OP_SET_ROWS: compute_set_rows(p, node); return;
    case GGML_OP_CONCAT: compute_concat(p, node); return;
    case GGML_OP_FILL: compute_fill(p, node); return;
    // padding, im2col, convolution, group norm
    case GGML_OP_PAD: compute_pad(p, node); return;
    case GGML_OP_IM2COL: compute_im2col(p, node); return;
    case GGML_OP_CONV_2D_DW: compute_conv_2d_dw(p, node); return;
    case GGML_OP_GROUP_NORM: compute_group_norm(p, node); return;
    // Returning quietly would leave the result unwritten for later nodes to read. View-like ops
    // land here too, so callers must ask node_needs_compute first.
    default: GGML_ABORT("operation %s is not supported on the CPU", ggml_op_desc(node));
  }
}

}  // namespace ggml_core
