/*
 * Fills a SanmLayerWeights from a weight context, looking up each tensor as prefix plus suffix and
 * having its type and shape checked. The sizes passed in decide the expected shapes, with d_in
 * entering only the attention norm and the input side of the fused projection.
 */
#include "speech-engine/families/sensevoice/sanm/sanm_layer_binding.h"

#include "speech-engine/core/loader/tensor_check.h"

#include <string>

namespace transcribe::sensevoice {

transcribe_status bind_sanm_layer(ggml_context* ctx, const char* prefix, std::int64_t d_in, std::int64_t d_model,
                                  std::int64_t d_ff, std::int64_t kernel_size, SanmLayerWeights& w, const char* label) {
  // Norm weights and biases must be F32; the convolution kernel may also be F16, and only the
  // projection matrices may be quantised.
  const std::initializer_list<ggml_type> f32 = {GGML_TYPE_F32};
  const std::initializer_list<ggml_type> kernel = {GGML_TYPE_F32, GGML_TYPE_F16};
  const std::string base = prefix;
  // Writes straight into the caller's struct, so a failed lookup leaves null in that slot.
  auto bind = [&](ggml_tensor*& slot, const char* suffix, std::initializer_list<ggml_type> types,
                  std::initializer_list<std::int64_t> ne) {
    slot = transcribe_get_tensor_checked(ctx, (base + suffix).c_str(), types, ne, label);
    return slot != nullptr;
  };
  // The chain stops at the first failure: slots before it stay bound and later ones keep what they
  // held. After an error w is therefore only partly filled and must not be used to build a layer.
  const bool ok = bind(w.norm_attn_weight, ".norm_attn.weight", f32, {d_in}) &&
                  bind(w.norm_attn_bias, ".norm_attn.bias", f32, {d_in}) &&
                  bind(w.qkv_weight, ".attn.qkv.weight", kSanmMatrixTypes, {d_in, 3 * d_model}) &&
                  bind(w.qkv_bias, ".attn.qkv.bias", f32, {3 * d_model}) &&
                  bind(w.out_weight, ".attn.out.weight", kSanmMatrixTypes, {d_model, d_model}) &&
                  bind(w.out_bias, ".attn.out.bias", f32, {d_model}) &&
                  bind(w.fsmn_weight, ".attn.fsmn.weight", kernel, {kernel_size, 1, d_model}) &&
                  bind(w.norm_ffn_weight, ".norm_ffn.weight", f32, {d_model}) &&
                  bind(w.norm_ffn_bias, ".norm_ffn.bias", f32, {d_model}) &&
                  bind(w.fc1_weight, ".ffn.fc1.weight", kSanmMatrixTypes, {d_model, d_ff}) &&
                  bind(w.fc1_bias, ".ffn.fc1.bias", f32, {d_ff}) &&
                  bind(w.fc2_weight, ".ffn.fc2.weight", kSanmMatrixTypes, {d_ff, d_model}) &&
                  bind(w.fc2_bias, ".ffn.fc2.bias", f32, {d_model});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::sensevoice
