/*
 * Adapts the cohere model to the shared encoder-decoder graph builders. Each builder here turns
 * the tensors and hyperparameters into the shared weights and spec, then passes them on with the
 * cache's view and the caller's sizes unchanged. Both descriptions are rebuilt on each call, so
 * nothing is kept between calls and a change in either mapping reaches every graph alike.
 */
#include "speech-engine/families/cohere/cohere_decoder.h"

namespace transcribe::cohere {

// Copies tensor pointers and owns nothing. The layers field points into t itself, so t must
// outlive the returned value; passing a temporary would leave that pointer dangling.
encdec::DecoderWeights decoder_weights(const CohereTensors& t) {
  encdec::DecoderWeights w;
  w.token_embedding = t.token_embedding;
  w.pos_enc = t.pos_enc;
  w.embed_norm_weight = t.embed_norm_weight;
  w.embed_norm_bias = t.embed_norm_bias;
  w.layers = &t.dec_layers;
  w.final_norm_weight = t.final_norm_weight;
  w.final_norm_bias = t.final_norm_bias;
  // The output head reuses the embedding matrix, so the same tensor appears twice here; only the
  // bias is the head's own.
  w.head_weight = t.token_embedding;
  w.head_bias = t.head_bias;
  return w;
}

encdec::DecoderSpec decoder_spec(const CohereHParams& h) {
  encdec::DecoderSpec spec;
  spec.label = "cohere";
  spec.n_heads = h.dec_heads;
  spec.d_model = h.hidden;
  // Only the exact text "relu" selects ReLU; "silu" and "swish" are the same function.
  spec.relu = h.activation == "relu";
  spec.log_softmax = h.log_softmax;
  // The same taps are requested for every graph, since all the builders below share this spec.
  spec.taps = encdec::DecoderTaps::kBlockOutputs;
  return spec;
}

CohereDecoderGraph build_cross_kv_graph(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                        const CohereKvCache& cache, std::int32_t T_enc) {
  return encdec::build_cross_kv_graph(ctx, decoder_weights(t), decoder_spec(h), cache.view, T_enc);
}

// One graph serves n utterances, so its encoder length is the batch maximum T_enc_max rather than
// the length of a single one.
CohereDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                                const CohereKvCache& cache, std::int32_t T_enc_max, std::int32_t n) {
  return encdec::build_cross_kv_graph_batched(ctx, decoder_weights(t), decoder_spec(h), cache.view, T_enc_max, n);
}

CohereDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                          const CohereKvCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                          std::int32_t T_enc, bool want_argmax, bool flash) {
  return encdec::build_decoder_graph_kv(ctx, decoder_weights(t), decoder_spec(h), cache.view, n_tokens, n_past, T_enc,
                                        want_argmax, flash);
}

CohereStepGraph build_step_graph(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                 const CohereKvCache& cache, std::int32_t max_n_kv, std::int32_t T_enc, bool flash) {
  return encdec::build_step_graph(ctx, decoder_weights(t), decoder_spec(h), cache.view, max_n_kv, T_enc, flash);
}

CohereBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                                const CohereKvCache& cache, std::int32_t n_kv, std::int32_t T_enc_max,
                                                std::int32_t n, bool flash) {
  return encdec::build_step_graph_batched(ctx, decoder_weights(t), decoder_spec(h), cache.view, n_kv, T_enc_max, n,
                                          flash);
}

}  // namespace transcribe::cohere
