/*
 * Adapts the canary model to the shared encoder-decoder graph builders. Each builder here turns
 * the canary tensors and hyperparameters into the generic weights and spec, then forwards them
 * with the cache's view and the caller's sizes. Because every graph goes through the same two
 * conversions, the cross-attention, prompt and step graphs agree on heads, width, activation and
 * output form.
 */
#include "speech-engine/families/canary/canary_decoder.h"

namespace transcribe::canary {

encdec::DecoderWeights decoder_weights(const CanaryTensors& t) {
  encdec::DecoderWeights w;
  w.token_embedding = t.token_embedding;
  w.pos_enc = t.pos_enc;
  w.embed_norm_weight = t.embed_norm_weight;
  w.embed_norm_bias = t.embed_norm_bias;
  // Stores the address of the layer list, not a copy, so the CanaryTensors passed in must outlive
  // every use of the returned weights.
  w.layers = &t.dec_layers;
  w.final_norm_weight = t.final_norm_weight;
  w.final_norm_bias = t.final_norm_bias;
  w.head_weight = t.head_weight;
  w.head_bias = t.head_bias;
  return w;
}

// Heads, width and activation come from the hyperparameters; the label, log-softmax output and tap
// choice are fixed for this family.
encdec::DecoderSpec decoder_spec(const CanaryHParams& h) {
  encdec::DecoderSpec spec;
  spec.label = "canary";
  spec.n_heads = h.dec_heads;
  spec.d_model = h.dec_d_model;
  // Only the exact text "relu" selects ReLU; "silu" and "swish" are the same function.
  spec.relu = h.activation == "relu";
  spec.log_softmax = true;
  spec.taps = encdec::DecoderTaps::kSublayerOutputs;
  return spec;
}

// The weights and spec are temporaries that end with this call, while the layer list they point to
// belongs to t.
encdec::DecoderGraph build_cross_kv_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& h,
                                          const KvCache& cache, std::int32_t T_enc) {
  return encdec::build_cross_kv_graph(ctx, decoder_weights(t), decoder_spec(h), cache.view, T_enc);
}

encdec::DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& h,
                                                  const KvCache& cache, std::int32_t T_enc_max, std::int32_t B) {
  // T_enc_max and B give one encoder length and one batch size for the whole graph; lengths of
  // single utterances are not passed here.
  return encdec::build_cross_kv_graph_batched(ctx, decoder_weights(t), decoder_spec(h), cache.view, T_enc_max, B);
}

encdec::DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& h,
                                            const KvCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                            std::int32_t T_enc, bool want_argmax, bool flash) {
  return encdec::build_decoder_graph_kv(ctx, decoder_weights(t), decoder_spec(h), cache.view, n_tokens, n_past, T_enc,
                                        want_argmax, flash);
}

encdec::StepGraph build_step_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& h,
                                   const KvCache& cache, std::int32_t max_n_kv, std::int32_t T_enc, bool flash) {
  // Takes max_n_kv where the batched variant takes n_kv, and no count of past tokens as
  // build_decoder_graph_kv does.
  return encdec::build_step_graph(ctx, decoder_weights(t), decoder_spec(h), cache.view, max_n_kv, T_enc, flash);
}

encdec::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& h,
                                                  const KvCache& cache, std::int32_t n_kv, std::int32_t T_enc_max,
                                                  std::int32_t B, bool flash) {
  return encdec::build_step_graph_batched(ctx, decoder_weights(t), decoder_spec(h), cache.view, n_kv, T_enc_max, B,
                                          flash);
}

}  // namespace transcribe::canary
