#pragma once
// The graphs of a pre-norm transformer decoder over its key/value caches, as the encoder-decoder
// families with a learned position table run it: the cross keys and values of an utterance (or
// of a padded batch), the decoder over n tokens (the prompt, or one token per step on CPU-like
// back ends), one step over a fixed window of cache rows (reused for every token on GPU back
// ends) and one step for every utterance of a batch. Builders only describe graphs.
//
// Every layer computes, with LayerNorm(y) = norm(y) (eps 1e-5) x weight + bias:
//   x += self_attention(LayerNorm1(x)); x += cross_attention(LayerNorm2(x));
//   x += down(act(up(LayerNorm3(x)))), act = ReLU or SiLU;
// the embedding is LayerNorm(token row + position row) and the head is
// head_weight x LayerNorm_final(x) + head_bias.

#include "speech-engine/blocks/encdec/kv_cache.h"

#include "ggml.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::encdec {

// Slots of a decoder layer, in file order of the families that use it.
enum DecoderSlot : std::size_t {
  kNormSelfWeight = 0,
  kNormSelfBias,
  kSelfQWeight,
  kSelfQBias,
  kSelfKWeight,
  kSelfKBias,
  kSelfVWeight,
  kSelfVBias,
  kSelfOutWeight,
  kSelfOutBias,
  kNormCrossWeight,
  kNormCrossBias,
  kCrossQWeight,
  kCrossQBias,
  kCrossKWeight,
  kCrossKBias,
  kCrossVWeight,
  kCrossVBias,
  kCrossOutWeight,
  kCrossOutBias,
  kNormFfWeight,
  kNormFfBias,
  kFfInWeight,
  kFfInBias,
  kFfOutWeight,
  kFfOutBias,
  kDecoderSlots,
};
using DecoderLayer = std::array<ggml_tensor*, kDecoderSlots>;

// The decoder's tensors, borrowed from the family's tensor record.
struct DecoderWeights {
  ggml_tensor* token_embedding = nullptr;  // [d_model, V]
  ggml_tensor* pos_enc = nullptr;          // [d_model, positions]
  ggml_tensor* embed_norm_weight = nullptr;
  ggml_tensor* embed_norm_bias = nullptr;
  const std::vector<DecoderLayer>* layers = nullptr;
  ggml_tensor* final_norm_weight = nullptr;
  ggml_tensor* final_norm_bias = nullptr;
  ggml_tensor* head_weight = nullptr;  // [d_model, V]; the token embedding when tied
  ggml_tensor* head_bias = nullptr;    // [V]
};

// Which intermediate outputs the n-token graph names and keeps.
enum class DecoderTaps {
  kBlockOutputs,     // "dec.block.%d.out" after every layer (below kDecoderTapSlots)
  kSublayerOutputs,  // "dec.layer.%d.self_attn.out", ".cross_attn.out", ".ffn.out" for layer 0,
                     // the middle layer and the last (below kDecoderTapSlots)
};

struct DecoderSpec {
  const char* label = "";  // owner prefix of the builders' messages
  int n_heads = 0;
  int d_model = 0;
  bool relu = false;         // else SiLU
  bool log_softmax = false;  // without an argmax, "dec.logits" holds log-probabilities
  DecoderTaps taps = DecoderTaps::kBlockOutputs;
};

inline constexpr std::size_t kDecoderTapSlots = 64;

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" (cross graphs)
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n], n > 1 only
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;  // "dec.argmax" I32 [1]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_norm = nullptr;
  std::array<ggml_tensor*, kDecoderTapSlots> block_out{};
  std::array<ggml_tensor*, kDecoderTapSlots> self_attn_out{};
  std::array<ggml_tensor*, kDecoderTapSlots> cross_attn_out{};
  std::array<ggml_tensor*, kDecoderTapSlots> ffn_out{};
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
  ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  std::int32_t n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [B]
  ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [B]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, B]
  ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [n_kv, 1, 1, B]
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [T_enc_max, 1, 1, B]
  ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [B]
  std::int32_t n_kv = 0;
  std::int32_t n_batch = 0;
  ggml_cgraph* graph = nullptr;
};

// Writes every layer's cross keys and values of "dec.encoder_out" (F32 [d_model, T_enc]).
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                  const KvCache& cache, std::int32_t T_enc);

// The same for B utterances packed at T_enc_max frames each ([d_model, T_enc_max, B]).
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                          const KvCache& cache, std::int32_t T_enc_max, std::int32_t B);

// n_tokens tokens at positions n_past .. n_past + n_tokens - 1.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                    const KvCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                    std::int32_t T_enc, bool want_argmax, bool flash);

// One token at the cache row "step.kv_idx", attending over the first max_n_kv rows.
StepGraph build_step_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec, const KvCache& cache,
                           std::int32_t max_n_kv, std::int32_t T_enc, bool flash);

// One token for each of B utterances over the batched caches; flash attention only.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                          const KvCache& cache, std::int32_t n_kv, std::int32_t T_enc_max,
                                          std::int32_t B, bool flash);

}  // namespace transcribe::encdec
