#pragma once
// The whisper network as ggml graphs. Builders only describe tensors and nodes in a metadata-only
// context; the session's scheduler allocates and computes them. Callers fill the tensors marked
// as inputs (found in the record or by name) and read the one marked as output. A record without
// a graph means the build failed; the builder has logged why.
//
// The encoder pass is the only caller here; decoding loops drive the decoder builders, so any
// decoding strategy can use the same graphs and cache.

#include "speech-engine/families/whisper/whisper_hparams.h"
#include "speech-engine/families/whisper/whisper_kv_cache.h"
#include "speech-engine/families/whisper/whisper_tensors.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::whisper {

inline constexpr std::size_t kEncoderGraphNodes = 8192;
inline constexpr std::size_t kCrossGraphNodes = 4096;
inline constexpr std::size_t kCrossBatchedGraphNodes = 8192;
inline constexpr std::size_t kDecoderGraphNodes = 8192;
inline constexpr std::size_t kStepGraphNodes = 8192;
inline constexpr std::size_t kStepBatchedGraphNodes = 16384;

struct WhisperEncoderGraph {
  ggml_tensor* mel_in = nullptr;  // "enc.mel.in", F32 [M, n_mel_frames]
  ggml_tensor* out = nullptr;     // = final
  ggml_tensor* mel = nullptr;
  ggml_tensor* conv1_out = nullptr;
  ggml_tensor* conv2_out = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* first_block_out = nullptr;
  ggml_tensor* last_block_out = nullptr;
  ggml_tensor* final = nullptr;  // "enc.final", F32 [D, T_enc]
  std::vector<ggml_tensor*> block_outs;
  ggml_cgraph* graph = nullptr;
};

struct WhisperDecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* encoder_out = nullptr;
  ggml_tensor* causal_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits_final = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct WhisperStepGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* self_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;  // null when every cross row is a real frame
  ggml_tensor* logits = nullptr;
  std::int32_t max_n_kv = 0;
  std::int32_t n_batch = 0;
  ggml_cgraph* graph = nullptr;
};

// Mel features [M, n_mel_frames] → encoder output [D, n_mel_frames / 2].
WhisperEncoderGraph build_encoder(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                  std::int32_t n_mel_frames, bool flash);

// Cross keys and values of every decoder block from the device-resident encoder output, copied
// into the cache.
WhisperDecoderGraph build_cross_kv(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                   WhisperKVCache& cache, ggml_tensor* encoder_out, std::int32_t n_enc);

// The same for B utterances from the input "dec.encoder_out" F32 [D, T, B].
WhisperDecoderGraph build_cross_kv_batched(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                           WhisperKVCache& cache, std::int32_t n_frames, std::int32_t n_batch);

// The decoder over n_tokens new tokens at positions n_past…, writing their self keys and values
// into the cache. Inputs "dec.token_ids", "dec.pos_ids" and the masks; output log-probabilities
// [V, n_tokens], or the raw logits with raw_logits.
WhisperDecoderGraph build_decoder_kv(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                     WhisperKVCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                     std::int32_t n_enc, std::int32_t kv_pad, bool raw_logits, bool flash);

// The decoder over a whole token sequence without a cache; the encoder output is the input
// "dec.encoder_out" F32 [D, T_enc]. Output log-probabilities [V, seq_len].
WhisperDecoderGraph build_decoder(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                  std::int32_t seq_len, std::int32_t n_enc, bool flash);

// One token: keys and values written at the cache row given at run time in "step.kv_idx";
// attention over the first max_n_kv rows under "step.mask". Output raw logits [V, 1].
WhisperStepGraph build_step(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h, WhisperKVCache& cache,
                            std::int32_t max_n_kv, std::int32_t n_enc, bool flash);

// One token for each of B utterances over a batched cache (flash attention only). Output raw
// logits [V, B].
WhisperStepGraph build_step_batched(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                    WhisperKVCache& cache, std::int32_t max_n_kv, std::int32_t n_cross,
                                    std::int32_t n_batch, bool flash);

// Attention blocks of the builders; each answers the block's output [D, n].
ggml_tensor* encoder_self_attn(ggml_context* ctx, const WhisperEncoderLayer& layer, ggml_tensor* x,
                               std::int32_t n_heads, bool flash);
ggml_tensor* mha(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* q_w, ggml_tensor* q_b,
                 ggml_tensor* k_w, ggml_tensor* v_w, ggml_tensor* v_b, ggml_tensor* out_w, ggml_tensor* out_b,
                 std::int32_t n_heads, ggml_tensor* mask, bool flash);
ggml_tensor* self_attn_prefill(ggml_context* ctx, ggml_cgraph* graph, const WhisperDecoderLayer& layer,
                               WhisperKVCache& cache, ggml_tensor* x, int block, std::int32_t n_past,
                               std::int32_t n_kv_used, std::int32_t n_heads, ggml_tensor* mask, bool flash);
ggml_tensor* cross_attn_cached(ggml_context* ctx, const WhisperDecoderLayer& layer, WhisperKVCache& cache,
                               ggml_tensor* x, int block, std::int32_t n_enc, std::int32_t n_heads, ggml_tensor* mask,
                               bool flash);
ggml_tensor* self_attn_step(ggml_context* ctx, ggml_cgraph* graph, const WhisperDecoderLayer& layer,
                            WhisperKVCache& cache, ggml_tensor* x, int block, std::int32_t max_n_kv,
                            ggml_tensor* kv_idx, std::int32_t n_heads, ggml_tensor* mask, bool flash);
ggml_tensor* self_attn_step_batched(ggml_context* ctx, ggml_cgraph* graph, const WhisperDecoderLayer& layer,
                                    WhisperKVCache& cache, ggml_tensor* x, int block, std::int32_t max_n_kv,
                                    ggml_tensor* kv_idx, std::int32_t n_heads, ggml_tensor* mask);

}  // namespace transcribe::whisper
