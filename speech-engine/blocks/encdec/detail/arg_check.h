#pragma once
// Argument checks of the attention builders. The runtime aborts the process on shapes that do
// not fit and would write past a cache slice on offsets that are too large, so every builder
// checks its arguments before it adds the first node, and a refused call leaves the graph as it
// was.

#include "ggml.h"

#include <cstdint>

namespace transcribe::encdec::detail {

// Collects the first problem of one builder call and logs it as one error line that begins with
// the builder's name. Once a check has failed the later ones do nothing.
class ArgCheck {
 public:
  explicit ArgCheck(const char* op) : op_(op) {}

  bool ok() const { return ok_; }

  // Fails with the formatted text when `condition` is false.
  void expect(bool condition, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // n_head and d_model positive, d_model a multiple of n_head.
  void heads(int n_head, int d_model);
  // The graph of a builder that writes the cache.
  void graph(const ggml_cgraph* graph);
  // An F32 [ne0, ne1] activation; ne1 < 0 accepts any positive width.
  void activation(const char* name, const ggml_tensor* t, std::int64_t ne0, std::int64_t ne1);
  // A [d_model, d_model] projection matrix.
  void weight(const char* name, const ggml_tensor* w, int d_model);
  // Null, or d_model values.
  void bias(const char* name, const ggml_tensor* b, int d_model);
  // A flat F32 or F16 cache tensor that holds at least `elements` values (negative: too many to count).
  void cache(const char* name, const ggml_tensor* t, std::int64_t elements);
  // An additive mask over n_kv keys for n_q queries, broadcast over n_head heads and n_batch
  // utterances the way the attention operations do it.
  void mask(const char* name, const ggml_tensor* m, bool required, bool f16_only, std::int64_t n_kv, std::int64_t n_q,
            std::int64_t n_head, std::int64_t n_batch);
  // An I64 [ne0, ne1] row index.
  void row_index(const ggml_tensor* idx, std::int64_t ne0, std::int64_t ne1);

 private:
  const char* op_;
  bool ok_ = true;
};

// The product of the factors, or -1 when one is negative or the product overflows.
std::int64_t checked_product(std::int64_t a, std::int64_t b, std::int64_t c = 1, std::int64_t d = 1);

}  // namespace transcribe::encdec::detail
