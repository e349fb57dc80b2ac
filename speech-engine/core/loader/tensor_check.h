#pragma once
// The checked weight lookup: a family binds each weight by name with the element types it can
// compute with and the exact sizes it expects, so a file with a wrong tensor is refused at load
// instead of producing garbage or reading out of bounds later.

#include "ggml.h"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace transcribe {

// The tensor, or null after one error message that begins with `label`. `expected_ne` holds 1 to
// 4 sizes, innermost dimension first; dimensions beyond them must be 1.
ggml_tensor* transcribe_get_tensor_checked(ggml_context* ctx, const char* name, std::span<const ggml_type> allowed,
                                           std::span<const std::int64_t> expected_ne, const char* label);

inline ggml_tensor* transcribe_get_tensor_checked(ggml_context* ctx, const char* name,
                                                  std::initializer_list<ggml_type> allowed,
                                                  std::initializer_list<std::int64_t> expected_ne, const char* label) {
  return transcribe_get_tensor_checked(ctx, name, std::span<const ggml_type>(allowed.begin(), allowed.size()),
                                       std::span<const std::int64_t>(expected_ne.begin(), expected_ne.size()), label);
}

// The element types the engine's matrix products and row lookups read. A tensor of another type
// (an integer type, say) would abort the tensor library at the first run.
inline constexpr ggml_type kTranscribeMatrixTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                       GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                       GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// For a tensor a family looks up itself: true when its type is one of kTranscribeMatrixTypes;
// otherwise false after the lookup's type-mismatch message, which begins with `label`.
bool transcribe_check_matrix_type(const ggml_tensor* tensor, const char* name, const char* label);

}  // namespace transcribe
