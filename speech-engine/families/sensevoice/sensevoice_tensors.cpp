/*
 * Looks up the model's tensors by name and fills a SenseVoiceWeights, stopping at the first one
 * that does not fit. build_sensevoice_weights goes from the front end to the CTC head, with bind
 * for single tensors and bind_stack for runs of equal layers. The expected shapes come from the
 * hyperparameters, so these, vocab_size included, must be filled in before the call.
 */
#include "speech-engine/families/sensevoice/sensevoice_tensors.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/sensevoice/sanm/sanm_layer_binding.h"
#include "speech-engine/families/sensevoice/sensevoice_hparams.h"

#include <cstdio>

namespace transcribe::sensevoice {
namespace {

// The slot is overwritten on failure too, when it becomes null.
bool bind(ggml_context* ctx, ggml_tensor*& slot, const char* name, std::initializer_list<ggml_type> types,
          std::initializer_list<std::int64_t> ne) {
  slot = transcribe_get_tensor_checked(ctx, name, types, ne, kLabel);
  return slot != nullptr;
}

// Grown one layer at a time, so a file claiming a huge depth fails at its first missing layer
// instead of reserving room for all of them.
bool bind_stack(ggml_context* ctx, const char* pattern, std::int32_t count, const SenseVoiceHParams& h,
                std::vector<SanmLayerWeights>& layers) {
  layers.clear();
  for (std::int32_t i = 0; i < count; ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), pattern, i);
    // A failure at layer i leaves its entry at the back of the vector. Growth may move the earlier
    // entries, so no pointer to one may be kept while the loop runs.
    if (bind_sanm_layer(ctx, prefix, h.d_model, h.d_model, h.d_ff, h.kernel_size, layers.emplace_back(), kLabel) !=
        TRANSCRIBE_OK) {
      return false;
    }
  }
  return true;
}

}  // namespace

transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& h, SenseVoiceWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (h.vocab_size <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)", h.vocab_size);
  }
  const std::initializer_list<ggml_type> f32 = {GGML_TYPE_F32};
  const std::int64_t d = h.d_model;
  // The && chain stops at the first failure and leaves the later members as they were, so w is
  // complete only after TRANSCRIBE_OK. The first block is bound apart because it goes from d_input
  // to d_model: n_blocks = 3 binds enc.encoders0.0, then enc.encoders.0 and enc.encoders.1.
  const bool ok = bind(ctx, w.cmvn_shift, "frontend.cmvn.shift", f32, {h.d_input}) &&
                  bind(ctx, w.cmvn_scale, "frontend.cmvn.scale", f32, {h.d_input}) &&
                  bind(ctx, w.embed, "enc.embed.weight", f32, {h.d_input, kQueryRows}) &&
                  bind_sanm_layer(ctx, "enc.encoders0.0", h.d_input, d, h.d_ff, h.kernel_size, w.encoders0, kLabel) ==
                      TRANSCRIBE_OK &&
                  bind_stack(ctx, "enc.encoders.%d", h.n_blocks - 1, h, w.encoders) &&
                  bind(ctx, w.after_norm_weight, "enc.after_norm.weight", f32, {d}) &&
                  bind(ctx, w.after_norm_bias, "enc.after_norm.bias", f32, {d}) &&
                  bind_stack(ctx, "enc.tp_encoders.%d", h.tp_blocks, h, w.tp_encoders) &&
                  bind(ctx, w.tp_norm_weight, "enc.tp_norm.weight", f32, {d}) &&
                  bind(ctx, w.tp_norm_bias, "enc.tp_norm.bias", f32, {d}) &&
                  bind(ctx, w.ctc_weight, "ctc.head.weight", kSanmMatrixTypes, {d, h.vocab_size}) &&
                  bind(ctx, w.ctc_bias, "ctc.head.bias", f32, {h.vocab_size});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::sensevoice
