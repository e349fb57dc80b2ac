// Shape, size and layout queries, names and flags of tensors.
#include "ggml-compat/src/graph/tensor_impl.h"

#include <cstdarg>
#include <cstdio>

using namespace ggml_core;

namespace {

// Contiguous when every dimension from n up has the stride of a fresh tensor; dims of one element
// are ignored, and dims below n may be strided.
bool contiguous_from(const ggml_tensor* t, int n) {
  // next_nb is the stride the next dimension must have to follow on without a gap. For f32 with ne
  // = {3, 4} it goes 4, 12, 48, so nb[1] must be 12.
  size_t next_nb = ggml_type_size(t->type);
  // nb[0] is checked whatever n is; a row of a single block is exempt because its stride is never
  // stepped over.
  if (t->ne[0] != ggml_blck_size(t->type) && t->nb[0] != next_nb) {
    return false;
  }
  next_nb *= static_cast<size_t>(t->ne[0] / ggml_blck_size(t->type));
  for (int i = 1; i < GGML_MAX_DIMS; ++i) {
    if (t->ne[i] != 1) {
      // With n = 0 every dimension above 0 is checked. With n = 1, nb[1] may hold padding, but
      // dimension 2 must then start exactly at ne[1] * nb[1].
      if (i > n) {
        if (t->nb[i] != next_nb) {
          return false;
        }
        next_nb *= static_cast<size_t>(t->ne[i]);
      } else {
        // this dimension may be strided; continue from its own stride
        next_nb = static_cast<size_t>(t->ne[i]) * t->nb[i];
      }
    }
  }
  return true;
}

}  // namespace

extern "C" {

int64_t ggml_nelements(const struct ggml_tensor* tensor) {
  return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int64_t ggml_nrows(const struct ggml_tensor* tensor) { return tensor->ne[1] * tensor->ne[2] * tensor->ne[3]; }

size_t ggml_nbytes(const struct ggml_tensor* tensor) {
  // Must come first: a zero extent would make ne - 1 negative below, and its cast to size_t would
  // wrap to a huge value.
  for (int i = 0; i < GGML_MAX_DIMS; ++i) {
    if (tensor->ne[i] <= 0) {
      return 0;
    }
  }
  const int64_t blck = ggml_blck_size(tensor->type);
  size_t nbytes;
  if (blck == 1) {
    // Offset of the last element plus its size, so gaps and permuted strides are covered. For f32
    // with ne = {3, 2} and nb = {4, 16} this is 4 + 2 * 4 + 16 = 28, against 24 when packed.
    nbytes = ggml_type_size(tensor->type);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
      nbytes += static_cast<size_t>(tensor->ne[i] - 1) * tensor->nb[i];
    }
  } else {
    // For block types nb[0] is the stride between blocks, so dimension 0 counts whole blocks: 64
    // elements of Q4_0 take 64 * 18 / 32 = 36 bytes. Multiplying before dividing loses nothing
    // when ne[0] is a multiple of the block size.
    nbytes = static_cast<size_t>(tensor->ne[0]) * tensor->nb[0] / static_cast<size_t>(blck);
    for (int i = 1; i < GGML_MAX_DIMS; ++i) {
      nbytes += static_cast<size_t>(tensor->ne[i] - 1) * tensor->nb[i];
    }
  }
  return nbytes;
}

size_t ggml_nbytes_pad(const struct ggml_tensor* tensor) { return GGML_PAD(ggml_nbytes(tensor), GGML_MEM_ALIGN); }

// For block types this is the size of a whole block, not of one element.
size_t ggml_element_size(const struct ggml_tensor* tensor) { return ggml_type_size(tensor->type); }

// Compares only the first two strides; ggml_is_permuted looks at all four.
bool ggml_is_transposed(const struct ggml_tensor* tensor) { return tensor->nb[0] > tensor->nb[1]; }

bool ggml_is_permuted(const struct ggml_tensor* tensor) {
  return tensor->nb[0] > tensor->nb[1] || tensor->nb[1] > tensor->nb[2] || tensor->nb[2] > tensor->nb[3];
}

bool ggml_is_empty(const struct ggml_tensor* tensor) {
  for (int i = 0; i < GGML_MAX_DIMS; ++i) {
    if (tensor->ne[i] == 0) {
      return true;
    }
  }
  return false;
}

bool ggml_is_scalar(const struct ggml_tensor* tensor) {
  return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_is_vector(const struct ggml_tensor* tensor) {
  return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool ggml_is_matrix(const struct ggml_tensor* tensor) { return tensor->ne[2] == 1 && tensor->ne[3] == 1; }

bool ggml_is_3d(const struct ggml_tensor* tensor) { return tensor->ne[3] == 1; }

int ggml_n_dims(const struct ggml_tensor* tensor) {
  // Finds the highest dimension with more than one element, so inner ones still count: {4, 1, 3,
  // 1} gives 3. Scalars give 1, and so does {5, 0, 1, 1}, since an extent of 0 is not above 1.
  for (int i = GGML_MAX_DIMS - 1; i >= 1; --i) {
    if (tensor->ne[i] > 1) {
      return i + 1;
    }
  }
  return 1;
}

bool ggml_is_contiguous(const struct ggml_tensor* tensor) { return contiguous_from(tensor, 0); }

bool ggml_is_contiguous_0(const struct ggml_tensor* tensor) { return contiguous_from(tensor, 0); }

bool ggml_is_contiguous_1(const struct ggml_tensor* tensor) { return contiguous_from(tensor, 1); }

bool ggml_is_contiguous_2(const struct ggml_tensor* tensor) { return contiguous_from(tensor, 2); }

bool ggml_is_contiguously_allocated(const struct ggml_tensor* tensor) {
  // Compares the spanned bytes with the packed size, so order does not matter. A transposed f32
  // tensor with ne = {3, 2} and nb = {8, 4} spans 4 + 16 + 4 = 24 bytes and passes, although
  // ggml_is_contiguous rejects it.
  return ggml_nbytes(tensor) == static_cast<size_t>(ggml_nelements(tensor)) * ggml_type_size(tensor->type) /
                                    static_cast<size_t>(ggml_blck_size(tensor->type));
}

bool ggml_is_contiguous_channels(const struct ggml_tensor* tensor) {
  // Dimension 2 is the innermost in memory, followed by 0 and then 1; nb[3] is not examined.
  return tensor->nb[0] > tensor->nb[2] && tensor->nb[1] > tensor->nb[0] &&
         tensor->nb[2] == ggml_type_size(tensor->type);
}

bool ggml_is_contiguous_rows(const struct ggml_tensor* tensor) {
  // Looks only inside a row; gaps between rows are allowed.
  return tensor->ne[0] == ggml_blck_size(tensor->type) || tensor->nb[0] == ggml_type_size(tensor->type);
}

bool ggml_are_same_shape(const struct ggml_tensor* t0, const struct ggml_tensor* t1) {
  return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool ggml_are_same_stride(const struct ggml_tensor* t0, const struct ggml_tensor* t1) {
  return t0->nb[0] == t1->nb[0] && t0->nb[1] == t1->nb[1] && t0->nb[2] == t1->nb[2] && t0->nb[3] == t1->nb[3];
}

bool ggml_can_repeat(const struct ggml_tensor* t0, const struct ggml_tensor* t1) {
  // Asks whether t0 can be tiled to the shape of t1, as {2, 3, 1, 1} can to {4, 3, 5, 1}. Handling
  // an empty t0 first avoids a modulo by zero below; a non-empty t0 accepts an empty t1, as 0
  // divides evenly.
  if (ggml_is_empty(t0)) {
    return ggml_is_empty(t1);
  }
  return t1->ne[0] % t0->ne[0] == 0 && t1->ne[1] % t0->ne[1] == 0 && t1->ne[2] % t0->ne[2] == 0 &&
         t1->ne[3] % t0->ne[3] == 0;
}

void ggml_unravel_index(const struct ggml_tensor* tensor, int64_t i, int64_t* i0, int64_t* i1, int64_t* i2,
                        int64_t* i3) {
  const int64_t ne2 = tensor->ne[2];
  const int64_t ne1 = tensor->ne[1];
  const int64_t ne0 = tensor->ne[0];
  // Peels off the outermost coordinate first and passes the remainder inward. With ne = {4, 3, 2,
  // 1} and i = 17: c3 = 0, c2 = 17 / 12 = 1, c1 = 5 / 4 = 1, c0 = 1. The first three extents must
  // be non-zero because they are divisors.
  const int64_t c3 = i / (ne2 * ne1 * ne0);
  const int64_t c2 = (i - c3 * ne2 * ne1 * ne0) / (ne1 * ne0);
  const int64_t c1 = (i - c3 * ne2 * ne1 * ne0 - c2 * ne1 * ne0) / ne0;
  const int64_t c0 = i - c3 * ne2 * ne1 * ne0 - c2 * ne1 * ne0 - c1 * ne0;
  // Callers may pass null for coordinates they do not want.
  if (i0 != nullptr) {
    *i0 = c0;
  }
  if (i1 != nullptr) {
    *i1 = c1;
  }
  if (i2 != nullptr) {
    *i2 = c2;
  }
  if (i3 != nullptr) {
    *i3 = c3;
  }
}

enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor* tensor) {
  GGML_ASSERT(tensor->op == GGML_OP_UNARY);
  // Slot 0 of op_params holds the sub-operation; the assertion matters because other ops may use
  // that slot differently.
  return static_cast<ggml_unary_op>(get_op_param_i32(tensor, 0));
}

enum ggml_glu_op ggml_get_glu_op(const struct ggml_tensor* tensor) {
  GGML_ASSERT(tensor->op == GGML_OP_GLU);
  return static_cast<ggml_glu_op>(get_op_param_i32(tensor, 0));
}

void* ggml_get_data(const struct ggml_tensor* tensor) { return tensor->data; }

float* ggml_get_data_f32(const struct ggml_tensor* tensor) {
  GGML_ASSERT(tensor->type == GGML_TYPE_F32);
  return static_cast<float*>(tensor->data);
}

const char* ggml_get_name(const struct ggml_tensor* tensor) { return tensor->name; }

struct ggml_tensor* ggml_set_name(struct ggml_tensor* tensor, const char* name) {
  size_t i = 0;
  // Stops one byte early to leave room for the terminator, so longer names are cut rather than
  // rejected.
  for (; i + 1 < sizeof tensor->name && name[i] != '\0'; ++i) {
    tensor->name[i] = name[i];
  }
  tensor->name[i] = '\0';
  return tensor;
}

struct ggml_tensor* ggml_format_name(struct ggml_tensor* tensor, const char* fmt, ...) {
  // format into a scratch buffer first: the arguments may point into tensor->name itself
  char buffer[GGML_MAX_NAME];
  va_list args;
  va_start(args, fmt);
  // vsnprintf truncates to the buffer and always terminates it, so the copy below carries a
  // complete string.
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  std::memcpy(tensor->name, buffer, sizeof buffer);
  return tensor;
}

void ggml_set_input(struct ggml_tensor* tensor) { tensor->flags |= GGML_TENSOR_FLAG_INPUT; }

void ggml_set_output(struct ggml_tensor* tensor) {
  // Walks the whole view chain, because a view's data lies in its source: the tensors it is based
  // on are marked as outputs too.
  for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
    t->flags |= GGML_TENSOR_FLAG_OUTPUT;
  }
}

void ggml_set_param(struct ggml_tensor* tensor) {
  // Only a tensor that no operation computes can be a parameter, so set this on leaves.
  GGML_ASSERT(tensor->op == GGML_OP_NONE);
  tensor->flags |= GGML_TENSOR_FLAG_PARAM;
}

struct ggml_tensor* ggml_set_zero(struct ggml_tensor* tensor) {
  // Returning early lets an empty tensor pass without data, which the assertion would otherwise
  // reject.
  if (ggml_is_empty(tensor)) {
    return tensor;
  }
  GGML_ASSERT(tensor->data != nullptr);
  // Clears the whole span from ggml_nbytes; for a strided view that includes the bytes between its
  // rows.
  std::memset(tensor->data, 0, ggml_nbytes(tensor));
  return tensor;
}

}  // extern "C"
