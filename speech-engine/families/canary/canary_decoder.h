#pragma once
// The graphs of the canary decoder around its caches: the shared pre-norm decoder's graphs
// (blocks/encdec) over the canary tensors, with their own head and the sublayer taps.

#include "speech-engine/blocks/encdec/decoder_graphs.h"
#include "speech-engine/families/canary/canary_kv_cache.h"
#include "speech-engine/families/canary/canary_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::canary {

// The decoder's tensors and shape as the shared graphs take them.
encdec::DecoderWeights decoder_weights(const CanaryTensors& t);
encdec::DecoderSpec decoder_spec(const CanaryHParams& h);

encdec::DecoderGraph build_cross_kv_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& h,
                                          const KvCache& cache, std::int32_t T_enc);

encdec::DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& h,
                                                  const KvCache& cache, std::int32_t T_enc_max, std::int32_t B);

encdec::DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& h,
                                            const KvCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                            std::int32_t T_enc, bool want_argmax, bool flash);

encdec::StepGraph build_step_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& h,
                                   const KvCache& cache, std::int32_t max_n_kv, std::int32_t T_enc, bool flash);

encdec::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& h,
                                                  const KvCache& cache, std::int32_t n_kv, std::int32_t T_enc_max,
                                                  std::int32_t B, bool flash);

}  // namespace transcribe::canary
