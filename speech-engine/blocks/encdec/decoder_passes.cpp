/*
 * Runs greedy decoding over graphs that other code builds: recreate the graph context, build,
 * reset the scheduler, allocate, upload inputs, compute, read the prediction. prompt_pass comes
 * first, because it fills the first cache rows and sets the current token, the row count and the
 * budget that both loops continue from. per_token_loop repeats the whole cycle for each token,
 * while windowed_loop builds once and afterwards only changes inputs. batched_step prepares a
 * graph for a caller that runs the steps itself. All of them share the context and scheduler lent
 * by DecoderRun, so preparing a new graph ends the use of the previous one.
 */
#include "speech-engine/blocks/encdec/decoder_passes.h"

#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace transcribe::encdec {
namespace {

constexpr std::size_t kMiB = 1024u * 1024u;
constexpr std::size_t kPromptContextBytes = 4 * kMiB;
constexpr std::size_t kStepContextBytes = 4 * kMiB;
constexpr std::size_t kWindowContextBytes = 8 * kMiB;
constexpr std::size_t kBatchedStepContextBytes = 16 * kMiB;
constexpr float kMasked = -1e9f;

// Text beyond 1023 characters is cut off. The finished message goes out through "%s", so a percent
// sign in it is not read as a format again.
void log_line(int level, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  transcribe_log(level, "%s", message);
}

// Logs the failure, keeps the text decoded so far and answers the status.
template <typename... Args>
transcribe_status stop(DecoderRun& run, const DecodeState& d, transcribe_status status, const char* format,
                       Args... args) {
  log_line(TRANSCRIBE_LOG_ERROR, format, args...);
  // An empty std::function throws when called, hence the test.
  if (run.finish) run.finish(d);
  return status;
}

// The end token still becomes `current`, which is how keep_going sees it, but it is not stored and
// does not count against the budget.
void take(DecodeState& d, std::int32_t token, std::int32_t end_token) {
  d.current = token;
  if (token != end_token) d.output.push_back(token);
}

// Copies through the back end because the tensor may live in device memory; the call returns once
// the value has arrived.
std::int32_t read_i32(ggml_tensor* t) {
  std::int32_t value = 0;
  ggml_backend_tensor_get(t, &value, 0, sizeof(value));
  return value;
}

void upload_i32(ggml_tensor* t, std::int32_t value) { ggml_backend_tensor_set(t, &value, 0, sizeof(value)); }

// The prompt's prediction is already in `output`, so a budget of 3 allows at most two further
// steps.
bool keep_going(const DecoderRun& run, const DecodeState& d) {
  return static_cast<std::int32_t>(d.output.size()) < d.budget && d.current != run.end_token;
}

}  // namespace

bool decodes_per_token(std::int32_t backend_kind) {
  return backend_kind == TRANSCRIBE_BACKEND_KIND_UNKNOWN || backend_kind == TRANSCRIBE_BACKEND_KIND_CPU ||
         backend_kind == TRANSCRIBE_BACKEND_KIND_ACCEL;
}

std::int32_t single_cache_positions(std::int32_t session_n_ctx, std::int32_t model_positions) {
  return session_n_ctx > 0 && session_n_ctx < model_positions ? session_n_ctx : model_positions;
}

std::int32_t batch_cache_positions(std::int32_t session_n_ctx, std::int32_t model_positions, std::int32_t prompt_len,
                                   std::int32_t max_new_tokens) {
  // Counted in 64 bits so that neither the sum nor the doubling overflows before the clamp. A
  // prompt of 4 with 1500 new tokens needs 1504 rows and gets 2048, or 448 if the single rule
  // allows only 448.
  std::int64_t cap = 1024;
  while (cap < static_cast<std::int64_t>(prompt_len) + max_new_tokens) cap *= 2;
  return static_cast<std::int32_t>(std::min<std::int64_t>(cap, single_cache_positions(session_n_ctx, model_positions)));
}

std::int32_t first_argmax(const std::vector<float>& values) {
  if (values.size() < 2) return 0;
  std::size_t best = 0;
  // The strict comparison keeps the lowest index on a tie: {1, 3, 3} gives 1.
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] > values[best]) best = i;
  }
  return static_cast<std::int32_t>(best);
}

transcribe_status prompt_pass(DecoderRun& run, std::span<const std::int32_t> prompt, std::int32_t T_enc,
                              DecodeState& d) {
  const DecoderPassMessages& msg = *run.messages;
  const bool dumping = transcribe_dump_enabled();
  const std::int32_t n = static_cast<std::int32_t>(prompt.size());
  if (!run.new_context(kPromptContextBytes)) {
    log_line(TRANSCRIBE_LOG_ERROR, msg.prompt_context);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // The context is read through a pointer to the session's pointer, so this sees the one just
  // recreated. While dumping no argmax is requested, and the prediction comes from the logits
  // below.
  const DecoderGraph g =
      build_decoder_graph_kv(*run.context, run.weights, run.spec, run.cache->view, n, 0, T_enc, !dumping, run.flash);
  if (g.logits == nullptr || g.graph == nullptr) {
    log_line(TRANSCRIBE_LOG_ERROR, msg.prompt_build);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The reset drops the previous graph's allocation. Inputs can be uploaded only after the new
  // allocation, since their tensors have no memory before it.
  ggml_backend_sched_reset(run.sched);
  if (!ggml_backend_sched_alloc_graph(run.sched, g.graph)) {
    log_line(TRANSCRIBE_LOG_ERROR, msg.prompt_alloc);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<std::int32_t> positions(prompt.size());
  for (std::int32_t i = 0; i < n; ++i) positions[static_cast<std::size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size_bytes());
  ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  if (g.causal_mask != nullptr) {
    std::vector<float> mask(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0f);
    // Row r is the query and column c the key, so everything right of the diagonal is a future
    // token. For n = 3, row 0 is {0, -1e9, -1e9} and row 2 is all zero.
    for (std::int32_t r = 0; r < n; ++r)
      for (std::int32_t c = r + 1; c < n; ++c) mask[static_cast<std::size_t>(r * n + c)] = kMasked;
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (const ggml_status status = ggml_backend_sched_graph_compute(run.sched, g.graph); status != GGML_STATUS_SUCCESS) {
    log_line(TRANSCRIBE_LOG_ERROR, msg.prompt_compute, static_cast<int>(status));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dumping && run.dump_prompt) run.dump_prompt(g);
  d.n_past = n;
  // Reached only once the prompt has been computed; the error returns above neither clear the
  // result nor run `finish`.
  run.session->clear_result();
  // With 448 rows, a prompt of 4 and a cap of 500, the budget is 444.
  d.budget = std::min(run.cache->n_ctx - n, run.max_new_tokens);
  std::int32_t first = 0;
  if (dumping || g.argmax == nullptr) {
    std::vector<float> row(static_cast<std::size_t>(g.logits->ne[0]));
    // Only the last prompt position predicts the next token, so the read skips the n - 1 rows
    // before it.
    ggml_backend_tensor_get(g.logits, row.data(), static_cast<std::size_t>(n - 1) * g.logits->nb[1],
                            row.size() * sizeof(float));
    first = first_argmax(row);
  } else {
    first = read_i32(g.argmax);
  }
  take(d, first, run.end_token);
  return TRANSCRIBE_OK;
}

transcribe_status per_token_loop(DecoderRun& run, std::int32_t T_enc, DecodeState& d) {
  const DecoderPassMessages& msg = *run.messages;
  const std::int32_t n_ctx = run.cache->n_ctx;
  // One reservation for the largest position, so the per-step allocations never grow.
  if (run.new_context(kStepContextBytes)) {
    // Best effort: if the context or this graph cannot be made, the reservation is skipped and the
    // loop reports its own failures.
    const DecoderGraph worst = build_decoder_graph_kv(*run.context, run.weights, run.spec, run.cache->view, 1,
                                                      n_ctx - 1, T_enc, true, run.flash);
    if (worst.graph != nullptr) ggml_backend_sched_reserve(run.sched, worst.graph);
  }
  while (keep_going(run, d)) {
    if (run.session->check_abort()) {
      if (run.finish) run.finish(d);
      return TRANSCRIBE_ERR_ABORTED;
    }
    // The last usable row is n_ctx - 1. A full cache counts as a normal end, so it answers OK and
    // leaves `finish` to the caller.
    if (d.n_past + 1 > n_ctx) {
      if (msg.cache_full != nullptr) log_line(TRANSCRIBE_LOG_WARNING, msg.cache_full, d.n_past);
      return TRANSCRIBE_OK;
    }
    if (!run.new_context(kStepContextBytes)) {
      return stop(run, d, TRANSCRIBE_ERR_OUT_OF_MEMORY, msg.step_context);
    }
    // The graph depends on n_past, so it cannot be reused for the next token. A single token needs
    // no causal mask, which leaves two inputs to upload.
    const DecoderGraph g = build_decoder_graph_kv(*run.context, run.weights, run.spec, run.cache->view, 1, d.n_past,
                                                  T_enc, true, run.flash);
    if (g.argmax == nullptr || g.graph == nullptr) {
      return stop(run, d, TRANSCRIBE_ERR_GGUF_LOAD, msg.step_build, d.n_past);
    }
    ggml_backend_sched_reset(run.sched);
    if (!ggml_backend_sched_alloc_graph(run.sched, g.graph)) {
      return stop(run, d, TRANSCRIBE_ERR_OUT_OF_MEMORY, msg.step_alloc);
    }
    upload_i32(g.token_ids, d.current);
    upload_i32(g.pos_ids, d.n_past);
    if (const ggml_status status = ggml_backend_sched_graph_compute(run.sched, g.graph);
        status != GGML_STATUS_SUCCESS) {
      return stop(run, d, TRANSCRIBE_ERR_GGUF_LOAD, msg.step_compute, static_cast<int>(status), d.n_past);
    }
    // Advanced only after a successful compute, so a failed step's row is not counted and the
    // error message names that row.
    ++d.n_past;
    take(d, read_i32(g.argmax), run.end_token);
  }
  return TRANSCRIBE_OK;
}

transcribe_status windowed_loop(DecoderRun& run, std::int32_t prompt_len, std::int32_t T_enc, DecodeState& d) {
  const DecoderPassMessages& msg = *run.messages;
  // A prompt of 10 with a budget of 1500 gives 2048 rows, cut to n_ctx if the cache is smaller.
  std::int64_t window = 1024;
  while (window < static_cast<std::int64_t>(prompt_len) + d.budget) window *= 2;
  const std::int32_t w = static_cast<std::int32_t>(std::min<std::int64_t>(window, run.cache->n_ctx));
  if (!run.new_context(kWindowContextBytes)) {
    return stop(run, d, TRANSCRIBE_ERR_OUT_OF_MEMORY, msg.window_context);
  }
  // Built and allocated once. Nothing in the loop may recreate the context or reset the scheduler,
  // or the tensors in `g` would become invalid.
  const StepGraph g = build_step_graph(*run.context, run.weights, run.spec, run.cache->view, w, T_enc, run.flash);
  if (g.graph == nullptr || g.argmax == nullptr) {
    return stop(run, d, TRANSCRIBE_ERR_GGUF_LOAD, msg.window_build);
  }
  ggml_backend_sched_reset(run.sched);
  if (!ggml_backend_sched_alloc_graph(run.sched, g.graph)) {
    return stop(run, d, TRANSCRIBE_ERR_OUT_OF_MEMORY, msg.window_alloc);
  }
  // The step mask is F16, whose largest finite magnitude is 65504, so kMasked does not fit and a
  // true infinity is used.
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  const ggml_fp16_t visible = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(w), hidden);
  // Opens the rows the prompt pass has filled; the clamp keeps the fill inside the mask if
  // prompt_len exceeds the window.
  std::fill(mask.begin(), mask.begin() + std::clamp(prompt_len, 0, w), visible);
  while (keep_going(run, d)) {
    if (run.session->check_abort()) {
      if (run.finish) run.finish(d);
      return TRANSCRIBE_ERR_ABORTED;
    }
    // Keeps both the mask index and the cache row below w.
    if (d.n_past + 1 > w) {
      if (msg.window_full != nullptr) log_line(TRANSCRIBE_LOG_WARNING, msg.window_full, w, d.n_past);
      return TRANSCRIBE_OK;
    }
    upload_i32(g.token_id, d.current);
    upload_i32(g.pos_id, d.n_past);
    const std::int64_t row = d.n_past;
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
    // Opened before the compute because the token also attends to its own row, written in this
    // same step. Later rows stay hidden, as they hold nothing from this run yet.
    mask[static_cast<std::size_t>(d.n_past)] = visible;
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (const ggml_status status = ggml_backend_sched_graph_compute(run.sched, g.graph);
        status != GGML_STATUS_SUCCESS) {
      return stop(run, d, TRANSCRIBE_ERR_GGUF_LOAD, msg.window_compute, static_cast<int>(status), d.n_past);
    }
    ++d.n_past;
    take(d, read_i32(g.argmax), run.end_token);
  }
  return TRANSCRIBE_OK;
}

EncDecStepCallback batched_step(DecoderRun& run, std::int32_t T_enc_max, std::int32_t B,
                                const std::vector<ggml_fp16_t>& cross_mask) {
  // Both references are kept, not copied. Every failure answers false without a log line, so
  // reporting is left to the caller.
  return [&run, T_enc_max, B, &cross_mask](std::int32_t window, EncDecStepIO& io) {
    // Each call replaces the context, so tensors handed out through `io` by an earlier call must
    // not be used again.
    if (!run.new_context(kBatchedStepContextBytes)) return false;
    const BatchedStepGraph g =
        build_step_graph_batched(*run.context, run.weights, run.spec, run.cache->view, window, T_enc_max, B, run.flash);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    ggml_backend_sched_reset(run.sched);
    if (!ggml_backend_sched_alloc_graph(run.sched, g.graph)) return false;
    // The cross mask does not change between steps, so it is uploaded once per graph; the caller
    // fills the other inputs through `io`.
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io.token_ids = g.token_ids;
    io.pos_ids = g.pos_ids;
    io.kv_idx = g.kv_idx;
    io.self_mask = g.self_mask;
    io.argmax = g.argmax;
    io.graph = g.graph;
    return true;
  };
}

}  // namespace transcribe::encdec
