/*
 * Fills the session's table of per-layer decoder norm scales for one delay and keeps it until
 * another delay is asked for. The old table is released, a small graph over the decoder layers
 * runs on the session's scheduler, and its result is combined with the layer norms on the host.
 * The finished values go into a tensor with its own context and buffer, so they outlive the
 * compute context. The run resets the scheduler, so callers must have read the results of their
 * previous graph.
 */
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_ada.h"

#include "speech-engine/blocks/causal_lm/per_token_audio.h"
#include "speech-engine/blocks/common/linear.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/voxtral_realtime/detail/graph_helpers.h"

#include "ggml-alloc.h"

#include <memory>
#include <vector>

namespace transcribe::voxtral_realtime {
namespace {

constexpr std::size_t kComputeCtxBytes = std::size_t{16} << 20;

// Resetting the pointer and the delay along with the memory keeps the reuse test in
// compute_ada_scales from taking a released table for a valid one.
void release_ada(Session& s) {
  transcribe_free_buffer(s.ada_buffer);
  s.ada_buffer = nullptr;
  if (s.ada_ctx != nullptr) ggml_free(s.ada_ctx);
  s.ada_ctx = nullptr;
  s.ada_scale = nullptr;
  s.ada_delay = -1;
}

struct ContextFree {
  void operator()(ggml_context* ctx) const noexcept { ggml_free(ctx); }
};

}  // namespace

transcribe_status compute_ada_scales(Session& session, const Model& model, std::int32_t delay) {
  if (session.ada_scale != nullptr && session.ada_delay == delay) return TRANSCRIBE_OK;
  const HParams& h = model.hparams;
  const Weights& w = model.weights;
  const std::vector<float> t = causal_lm::delay_embedding(read_floats(w.inv_freq), delay, h.dec_hidden);

  release_ada(session);
  // With no_alloc true this context holds tensor metadata only; the data is allocated on the
  // primary backend below.
  session.ada_ctx = ggml_init(ggml_init_params{ggml_tensor_overhead() * 4, nullptr, true});
  if (session.ada_ctx == nullptr) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime: ada-scale context allocation failed \xE2\x80\x94 out of memory.");
  }
  session.ada_scale = ggml_new_tensor_2d(session.ada_ctx, GGML_TYPE_F32, h.dec_hidden, h.dec_n_layers);
  ggml_set_name(session.ada_scale, "ada.scale_all");
  session.ada_buffer = ggml_backend_alloc_ctx_tensors(session.ada_ctx, model.primary_backend);
  if (session.ada_buffer == nullptr) {
    release_ada(session);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init(ggml_init_params{kComputeCtxBytes, nullptr, true}));
  if (!ctx) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime: ada-scale compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  ggml_tensor* in = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, h.dec_hidden);
  ggml_set_input(in);
  ggml_tensor* all = nullptr;
  for (const DecoderLayer& l : w.dec_layers) {
    ggml_tensor* a = blocks::linear(
        ctx.get(), ggml_gelu_erf(ctx.get(), blocks::linear(ctx.get(), in, l.ada_1, nullptr)), l.ada_2, nullptr);
    // Each layer adds one column: with a hidden size of 4 and 3 layers, `all` grows from [4, 1]
    // over [4, 2] to [4, 3], the shape of ada_scale.
    a = ggml_reshape_2d(ctx.get(), a, h.dec_hidden, 1);
    all = all == nullptr ? a : ggml_concat(ctx.get(), all, a, 1);
  }
  ggml_set_output(all);
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(graph, all);
  if (!ensure_sched(session)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(session.sched);
  if (!ggml_backend_sched_alloc_graph(session.sched, graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime: ada-scale graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // The input has no memory until the scheduler has allocated the graph, so it can be written only
  // now.
  ggml_backend_tensor_set(in, t.data(), 0, t.size() * sizeof(float));
  transcribe_set_n_threads(session.sched, session.n_threads);
  if (ggml_backend_sched_graph_compute(session.sched, graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;

  std::vector<float> scale = read_floats(all);
  std::vector<std::vector<float>> norms;
  norms.reserve(w.dec_layers.size());
  for (const DecoderLayer& l : w.dec_layers) norms.push_back(read_floats(l.ffn_norm));
  if (!causal_lm::scale_norms(scale, norms)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(session.ada_scale, scale.data(), 0, scale.size() * sizeof(float));
  // Set last: after a failure further up the delay is still -1, so the next call computes the
  // table again instead of returning an unfinished one.
  session.ada_delay = delay;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
