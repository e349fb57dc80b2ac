#pragma once
// The graphs of the cohere decoder around its caches: the shared pre-norm decoder's graphs
// (blocks/encdec) over the cohere tensors, with the head tied to the token embedding.

#include "speech-engine/blocks/encdec/decoder_graphs.h"
#include "speech-engine/families/cohere/cohere_kv_cache.h"
#include "speech-engine/families/cohere/cohere_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::cohere {

using encdec::kDecoderTapSlots;
using CohereDecoderGraph = encdec::DecoderGraph;
using CohereStepGraph = encdec::StepGraph;
using CohereBatchedStepGraph = encdec::BatchedStepGraph;

// The decoder's tensors and shape as the shared graphs take them.
encdec::DecoderWeights decoder_weights(const CohereTensors& t);
encdec::DecoderSpec decoder_spec(const CohereHParams& h);

CohereDecoderGraph build_cross_kv_graph(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                        const CohereKvCache& cache, std::int32_t T_enc);

CohereDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                                const CohereKvCache& cache, std::int32_t T_enc_max, std::int32_t n);

CohereDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                          const CohereKvCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                          std::int32_t T_enc, bool want_argmax, bool flash);

CohereStepGraph build_step_graph(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                 const CohereKvCache& cache, std::int32_t max_n_kv, std::int32_t T_enc, bool flash);

CohereBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                                const CohereKvCache& cache, std::int32_t n_kv, std::int32_t T_enc_max,
                                                std::int32_t n, bool flash);

}  // namespace transcribe::cohere
