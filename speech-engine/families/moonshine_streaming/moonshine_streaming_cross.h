#pragma once
// From encoder frames to the decoder's cross-attention keys and values: the adapter (a learned
// embedding of each frame's absolute position, and an optional projection to the decoder width),
// the projection of adapted frames into each decoder layer's cross keys and values (into the
// cache for a whole utterance or a batch; to host rows for a stream), and the upload of the host
// rows into the cache.

#include "speech-engine/blocks/moonshine/kv_cache.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_model.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::moonshine_streaming {

struct AdapterGraph {
  ggml_tensor* encoder_in = nullptr;  // "adapter.encoder_in" F32 [d, n]
  ggml_tensor* pos_ids = nullptr;     // "adapter.pos_ids" I32 [n]
  ggml_tensor* pos_emb = nullptr;     // "adapter.pos_emb" [d, n]
  ggml_tensor* out = nullptr;         // "adapter.out" F32 [D, n]
  ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
  ggml_tensor* input = nullptr;         // the adapted frames
  std::vector<ggml_tensor*> k_inputs;   // commit: "xkv.commit.k_in.%d"
  std::vector<ggml_tensor*> v_inputs;   // commit: "xkv.commit.v_in.%d"
  std::vector<ggml_tensor*> k_outputs;  // projection: "xkv.proj.k.%d"
  std::vector<ggml_tensor*> v_outputs;  // projection: "xkv.proj.v.%d"
  ggml_cgraph* graph = nullptr;
};

AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& h, std::int32_t n_frames);
// Whole utterance: "dec.encoder_in_adapted" [D, n] into the cache's cross rows (layer stride n).
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                  const MoonshineStreamingHParams& h, const moonshine::KvCache& kv,
                                  std::int32_t n_frames);
// Batch: "dec.encoder_out" [D, n_max, B] into the batched cache.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                          const MoonshineStreamingHParams& h, const moonshine::KvCache& kv,
                                          std::int32_t n_frames_max, std::int32_t n_batch);
// Stream: "dec.encoder_in_adapted.proj" [D, n] to per-layer outputs.
CrossKvGraph build_cross_kv_proj_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                       const MoonshineStreamingHParams& h, std::int32_t n_frames);
// Stream: per-layer host rows into the cache's cross rows (layer stride n).
CrossKvGraph build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& h,
                                         const moonshine::KvCache& kv, std::int32_t n_frames);

// Adapts n_frames encoder frames whose absolute indices start at first_position; `adapted`
// receives n_frames × D values. Positions must lie inside the position table (1 otherwise).
transcribe_status run_adapter(MoonshineStreamingSession& s, const float* frames, std::int32_t n_frames,
                              std::int32_t first_position, bool dump, std::vector<float>& adapted);

// Appends each decoder layer's cross K and V rows of the adapted frames to the host copies.
transcribe_status cross_kv_proj(MoonshineStreamingSession& s, const float* adapted, std::int32_t n_frames,
                                std::vector<std::vector<float>>& host_k, std::vector<std::vector<float>>& host_v);

// Uploads n_frames host rows per layer into the cache's cross tensors and marks them ready.
transcribe_status cross_kv_commit(MoonshineStreamingSession& s, std::int32_t n_frames,
                                  const std::vector<std::vector<float>>& host_k,
                                  const std::vector<std::vector<float>>& host_v);

// Whole utterance: projects the adapted frames into the cache and marks it ready.
transcribe_status fill_cross_kv(MoonshineStreamingSession& s, const std::vector<float>& adapted, std::int32_t n_frames);

}  // namespace transcribe::moonshine_streaming
