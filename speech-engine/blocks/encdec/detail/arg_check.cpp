/*
 * Validates a builder's arguments and logs only the first problem found. Each check goes through
 * expect, which clears ok_ on failure and turns later checks into no-ops, so a builder can run
 * them in sequence and test ok() at the end. Checks that read a tensor first expect it to be
 * non-null and then return if ok_ is false, which protects the reads that follow. checked_product
 * supplies element counts, and its -1 is refused by the cache check.
 */
#include "speech-engine/blocks/encdec/detail/arg_check.h"

#include "speech-engine/core/log/engine_log.h"

#include <cstdarg>
#include <cstdio>

namespace transcribe::encdec::detail {

namespace {

// std::int64_t is plain long on some platforms, while %lld needs long long in a variadic call.
long long ll(std::int64_t v) { return static_cast<long long>(v); }

}  // namespace

// The arguments are evaluated by the caller even when the condition holds or an earlier check has
// failed, so they must be valid to compute in every case. Messages are cut at 511 characters.
void ArgCheck::expect(bool condition, const char* format, ...) {
  if (!ok_ || condition) {
    return;
  }
  ok_ = false;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s", op_, text);
}

void ArgCheck::heads(int n_head, int d_model) {
  expect(n_head > 0 && d_model > 0, "n_head (%d) and d_model (%d) must be positive", n_head, d_model);
  // The divisor falls back to 1 because this expression is evaluated even after the check above
  // has failed, and a zero n_head would divide by zero. For example, 512 with 8 heads passes and
  // 512 with 6 does not.
  expect(d_model % (n_head > 0 ? n_head : 1) == 0, "d_model (%d) is not a multiple of n_head (%d)", d_model, n_head);
}

void ArgCheck::graph(const ggml_cgraph* graph) { expect(graph != nullptr, "graph is null"); }

void ArgCheck::activation(const char* name, const ggml_tensor* t, std::int64_t ne0, std::int64_t ne1) {
  expect(t != nullptr, "%s is null", name);
  if (!ok_) {
    return;
  }
  // With a negative ne1 the message below repeats the actual width as the expected one, so it
  // points at the part that is really wrong.
  const bool width_ok = ne1 < 0 ? t->ne[1] >= 1 : t->ne[1] == ne1;
  expect(t->type == GGML_TYPE_F32 && t->ne[0] == ne0 && width_ok && t->ne[2] == 1 && t->ne[3] == 1,
         "%s must be F32 [%lld, %lld], got %s [%lld, %lld, %lld, %lld]", name, ll(ne0), ll(ne1 < 0 ? t->ne[1] : ne1),
         ggml_type_name(t->type), ll(t->ne[0]), ll(t->ne[1]), ll(t->ne[2]), ll(t->ne[3]));
}

void ArgCheck::weight(const char* name, const ggml_tensor* w, int d_model) {
  expect(w != nullptr, "%s is null", name);
  if (!ok_) {
    return;
  }
  // Only the shape is checked; a matrix of any tensor type passes.
  expect(w->ne[0] == d_model && w->ne[1] == d_model && w->ne[2] == 1 && w->ne[3] == 1,
         "%s must be [%d, %d], got [%lld, %lld, %lld, %lld]", name, d_model, d_model, ll(w->ne[0]), ll(w->ne[1]),
         ll(w->ne[2]), ll(w->ne[3]));
}

void ArgCheck::bias(const char* name, const ggml_tensor* b, int d_model) {
  if (!ok_ || b == nullptr) {
    return;
  }
  // Both conditions together force the other dimensions to 1, so a [1, d_model] tensor is refused
  // although its count fits.
  expect(b->ne[0] == d_model && ggml_nelements(b) == d_model, "%s must hold %d values, got [%lld, %lld, %lld, %lld]",
         name, d_model, ll(b->ne[0]), ll(b->ne[1]), ll(b->ne[2]), ll(b->ne[3]));
}

void ArgCheck::cache(const char* name, const ggml_tensor* t, std::int64_t elements) {
  expect(t != nullptr, "cache tensor %s is null", name);
  if (!ok_) {
    return;
  }
  expect(t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16, "cache tensor %s has type %s, expected f32 or f16", name,
         ggml_type_name(t->type));
  // Cache views are addressed by flat element offsets, which are right only without gaps. A tensor
  // larger than needed is accepted.
  expect(ggml_is_contiguous(t), "cache tensor %s is not contiguous", name);
  expect(elements >= 0 && ggml_nelements(t) >= elements, "cache tensor %s holds %lld values, the call needs %lld", name,
         ll(ggml_nelements(t)), ll(elements));
}

void ArgCheck::mask(const char* name, const ggml_tensor* m, bool required, bool f16_only, std::int64_t n_kv,
                    std::int64_t n_q, std::int64_t n_head, std::int64_t n_batch) {
  if (!ok_) {
    return;
  }
  if (m == nullptr) {
    expect(!required, "%s is null", name);
    return;
  }
  if (f16_only) {
    expect(m->type == GGML_TYPE_F16, "%s must be f16 for flash attention, got %s", name, ggml_type_name(m->type));
  } else {
    expect(m->type == GGML_TYPE_F16 || m->type == GGML_TYPE_F32, "%s must be f16 or f32, got %s", name,
           ggml_type_name(m->type));
  }
  expect(ggml_is_contiguous(m), "%s is not contiguous", name);
  if (!ok_) {
    return;
  }
  // A mask dimension broadcasts when it divides the count: 8 heads accept 1, 2, 4 or 8 masks but
  // not 3. The >= 1 tests come first to keep zero out of the modulo. Extra query rows are allowed.
  const bool fits = m->ne[0] == n_kv && m->ne[1] >= n_q && m->ne[2] >= 1 && n_head % m->ne[2] == 0 && m->ne[3] >= 1 &&
                    n_batch % m->ne[3] == 0;
  expect(fits, "%s [%lld, %lld, %lld, %lld] does not fit %lld keys, %lld queries, %lld heads and %lld utterances", name,
         ll(m->ne[0]), ll(m->ne[1]), ll(m->ne[2]), ll(m->ne[3]), ll(n_kv), ll(n_q), ll(n_head), ll(n_batch));
}

void ArgCheck::row_index(const ggml_tensor* idx, std::int64_t ne0, std::int64_t ne1) {
  expect(idx != nullptr, "kv_idx is null");
  if (!ok_) {
    return;
  }
  expect(idx->type == GGML_TYPE_I64 && idx->ne[0] == ne0 && idx->ne[1] == ne1 && idx->ne[2] == 1 && idx->ne[3] == 1,
         "kv_idx must be i64 [%lld, %lld], got %s [%lld, %lld, %lld, %lld]", ll(ne0), ll(ne1),
         ggml_type_name(idx->type), ll(idx->ne[0]), ll(idx->ne[1]), ll(idx->ne[2]), ll(idx->ne[3]));
}

std::int64_t checked_product(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
  // Tested before multiplying, since two negative factors would give a positive product.
  if (a < 0 || b < 0 || c < 0 || d < 0) {
    return -1;
  }
  std::int64_t ab = 0;
  std::int64_t abc = 0;
  std::int64_t abcd = 0;
  // Evaluation stops at the first overflow, so a wrapped partial product is never used. 3e9 x 4e9
  // exceeds about 9.22e18 and gives -1, even if a later factor is 0.
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc) ||
      __builtin_mul_overflow(abc, d, &abcd)) {
    return -1;
  }
  return abcd;
}

}  // namespace transcribe::encdec::detail
