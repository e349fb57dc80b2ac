/*
 * Validates a weight's existence, element type and shape, in that order, and logs the first
 * mismatch before giving up. The matrix-type check is the shorter route for a tensor already in
 * hand, and both build their type message with the same bounded list of names.
 */
#include "speech-engine/core/loader/tensor_check.h"

#include "speech-engine/core/log/engine_log.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace transcribe {

namespace {

constexpr std::size_t kAllowedListSize = 192;

// The allowed types' names joined by ",", stopping before an entry that would not fit.
std::string allowed_list(std::span<const ggml_type> allowed) {
  std::string list;
  for (ggml_type type : allowed) {
    const char* name = ggml_type_name(type);
    std::string entry = (list.empty() ? "" : ",") + std::string(name != nullptr ? name : "?");
    // The extra 1 keeps a place free, so the list holds at most 191 characters. Stopping at the
    // first misfit keeps it a plain prefix of the allowed types, with no name cut in half.
    if (list.size() + entry.size() + 1 > kAllowedListSize) {
      break;
    }
    list += entry;
  }
  return list;
}

}  // namespace

ggml_tensor* transcribe_get_tensor_checked(ggml_context* ctx, const char* name, std::span<const ggml_type> allowed,
                                           std::span<const std::int64_t> expected_ne, const char* label) {
  // Both strings go to %s in the messages, where a null pointer would be undefined behavior.
  if (label == nullptr) label = "transcribe";
  if (name == nullptr) name = "(null)";
  ggml_tensor* tensor = ctx != nullptr ? ggml_get_tensor(ctx, name) : nullptr;
  if (tensor == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", label, name);
    return nullptr;
  }
  if (std::find(allowed.begin(), allowed.end(), tensor->type) == allowed.end()) {
    const char* got = ggml_type_name(tensor->type);
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", label, name,
                   allowed_list(allowed).c_str(), got != nullptr ? got : "?");
    return nullptr;
  }
  const std::size_t k = expected_ne.size();
  // A ggml tensor has four sizes, so this bound must come before the loops that index ne.
  if (k < 1 || k > 4) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", label, k, name);
    return nullptr;
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (tensor->ne[i] != expected_ne[i]) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", label,
                     name, i, static_cast<long long>(expected_ne[i]), static_cast<long long>(tensor->ne[i]));
      return nullptr;
    }
  }
  // Catches a higher rank the caller did not name: a 512 by 2 tensor checked against {512} passes
  // the loop above and fails here on ne[1]=2.
  for (std::size_t i = k; i < 4; ++i) {
    if (tensor->ne[i] != 1) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", label,
                     name, i, static_cast<long long>(tensor->ne[i]));
      return nullptr;
    }
  }
  return tensor;
}

bool transcribe_check_matrix_type(const ggml_tensor* tensor, const char* name, const char* label) {
  // A null tensor is refused silently; the type message needs a tensor to describe.
  if (tensor == nullptr) return false;
  const std::span<const ggml_type> allowed(kTranscribeMatrixTypes);
  if (std::find(allowed.begin(), allowed.end(), tensor->type) != allowed.end()) return true;
  const char* got = ggml_type_name(tensor->type);
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s",
                 label != nullptr ? label : "transcribe", name != nullptr ? name : "(null)",
                 allowed_list(allowed).c_str(), got != nullptr ? got : "?");
  return false;
}

}  // namespace transcribe
