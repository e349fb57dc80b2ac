#pragma once
// The moonshine_streaming decoder: its key/value cache, the graph that feeds new tokens over the
// cache (one at a time in every decoding loop of the family), the step that runs it and picks
// the next token, and the fixed-shape one-token step graph of a batch.
//
// Every layer: x += self_attn(norm(x)); x += cross_attn(norm(x)); x += gated_ffn(norm(x)). Self
// attention rotates the first n_rot values of each query and key head; keys enter the cache
// rotated.

#include "speech-engine/blocks/moonshine/kv_cache.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_model.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::moonshine_streaming {

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n_tokens]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n_tokens]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_kv, n_tokens], more than one token only
  ggml_tensor* logits = nullptr;       // "dec.logits" (log-softmax head) or the raw logits (argmax head)
  ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1], argmax head only
  std::vector<std::pair<std::int32_t, ggml_tensor*>> block_outs;  // first step, dumps only
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* log_softmax = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [B]
  ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [B]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, B]
  ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [W, 1, 1, B]
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [T, 1, 1, B]
  ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [B]
  std::int32_t window = 0;
  std::int32_t n_batch = 0;
  ggml_cgraph* graph = nullptr;
};

// The cache element type a precision mode asks for: F16 for 2, F32 otherwise.
ggml_type kv_type_for(std::int32_t precision);

bool kv_cache_init(moonshine::KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_enc,
                   std::int32_t d_model, std::int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(moonshine::KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_enc,
                           std::int32_t d_model, std::int32_t n_layers, std::int32_t n_batch, ggml_type type);

// A single cache for n_enc frames and P positions: reused (n_past 0, cross not ready) while n_enc
// and the batch of one are unchanged, else allocated anew. 0, 1 (n_enc < 1) or 7.
transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, std::int32_t n_enc);

DecoderGraph build_decoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& h, const moonshine::KvCache& kv,
                                 std::int32_t n_tokens, std::int32_t n_past, std::int32_t n_enc, bool argmax_head,
                                 bool flash);

// Feeds `token` at n_past over n_enc cross frames; *next receives the predicted token and the
// cache's n_past advances. The first step of a final decode takes the log-softmax head and a host
// argmax (lowest id on ties); every other step the argmax in the graph. 0, 4 or 7.
transcribe_status decode_step(MoonshineStreamingSession& s, std::int32_t n_past, std::int32_t token, bool first_step,
                              std::int32_t n_enc, const char* dump_name, std::int32_t* next);

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                          const MoonshineStreamingHParams& h, const moonshine::KvCache& kv,
                                          std::int32_t window, std::int32_t n_frames, std::int32_t n_batch, bool flash);

// The first index of the largest value (NaN never wins).
std::int32_t host_argmax(const float* values, std::int64_t n);

}  // namespace transcribe::moonshine_streaming
