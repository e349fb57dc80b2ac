// What the load builds after reading the file: the chat prompt around the audio and the weight
// rewrites the graphs rely on.
#include "speech-engine/blocks/conformer/load_rewrites.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/tensor_data.h"
#include "speech-engine/families/canary_qwen/canary_qwen_hparams.h"
#include "speech-engine/families/canary_qwen/canary_qwen_model.h"

namespace transcribe::canary_qwen {
namespace {

void append(std::vector<std::int32_t>& to, const std::vector<std::int32_t>& ids) {
  to.insert(to.end(), ids.begin(), ids.end());
}

// Pairs the address of the model's own pointer with the tensor it holds now, so that a promotion
// can redirect the slot. The slot must be passed by reference: the address of a copy would dangle.
// Null slots and other types are skipped, so a model without that type gives an empty list.
void collect(std::vector<ConvPwSlot>& slots, ggml_tensor*& slot, ggml_type type) {
  if (slot != nullptr && slot->type == type) slots.emplace_back(&slot, slot);
}

}  // namespace

// Builds the start marker and the instruction as the prefix, and the end marker, newline, start
// marker and assistant line as the suffix. Markers go in by id, so each is one token however the
// encoder would split its text.
transcribe_status build_chat_template(CanaryQwenModel& m) {
  if (!m.tokenizer_.can_encode()) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "%s: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time", kLabel);
  }
  std::vector<std::int32_t> ids;
  m.prompt_prefix = {m.id_im_start};
  // The wording counts against the prompt allowance behind max_audio_ms. Prefix and suffix
  // together should stay within those 32 tokens, or the published limit promises more audio than
  // fits.
  if (transcribe_status status = m.tokenizer_.encode("user\nTranscribe the following: ", ids);
      status != TRANSCRIBE_OK) {
    return fail(status, "%s: prefix BPE encode failed", kLabel);
  }
  append(m.prompt_prefix, ids);
  m.prompt_suffix = {m.id_im_end};
  if (transcribe_status status = m.tokenizer_.encode("\n", ids); status != TRANSCRIBE_OK) return status;
  append(m.prompt_suffix, ids);
  m.prompt_suffix.push_back(m.id_im_start);
  if (transcribe_status status = m.tokenizer_.encode("assistant\n", ids); status != TRANSCRIBE_OK) return status;
  append(m.prompt_suffix, ids);
  return TRANSCRIBE_OK;
}

// The last back end in the list is used as the CPU one, so the order of that list matters here.
transcribe_status fold_batch_norm(CanaryQwenModel& m) {
  if (m.weights.enc_layers.empty()) return TRANSCRIBE_OK;
  return conformer::fold_batch_norm(m.weights.enc_layers, m.hparams.enc_d_model, m.backends.backends.back(), &m.ctx_bn,
                                    &m.buf_bn);
}

transcribe_status promote_conv_f16(CanaryQwenModel& m) {
  std::vector<ConvPwSlot> slots;
  for (CanaryQwenEncLayer& layer : m.weights.enc_layers) {
    // These are positions in the layer's tensor table. Reordering that table would silently select
    // other tensors, since only null and type are checked.
    for (const std::size_t slot : {std::size_t{21}, std::size_t{23}, std::size_t{25}}) {
      collect(slots, layer[slot], GGML_TYPE_F16);
    }
  }
  const F32Promotion how{GGML_TYPE_F16, false, "conv F16->F32 promotion buffer alloc failed",
                         "no f16 to_float trait \xE2\x80\x94 skipping conv promotion", "F16 conv weights to F32"};
  return transcribe_promote_conv_pw_f32(m.backends, slots, kLabel, &m.ctx_conv_f32, &m.buf_conv_f32, how);
}

transcribe_status promote_linear_bf16(CanaryQwenModel& m) {
  // On any other primary back end the BF16 matrices stay as loaded and the F32 context and buffer
  // stay null.
  if (m.backends.primary == nullptr || m.backends.primary_kind != TRANSCRIBE_BACKEND_KIND_CPU) return TRANSCRIBE_OK;
  CanaryQwenWeights& w = m.weights;
  std::vector<ConvPwSlot> slots;
  collect(slots, w.pre_encode.out_weight, GGML_TYPE_BF16);
  for (CanaryQwenEncLayer& layer : w.enc_layers) {
    // ff1.linear1, ff1.linear2, q, k, v, out, pos, ff2.linear1, ff2.linear2
    for (const std::size_t slot : {2, 4, 8, 10, 12, 14, 16, 35, 37}) collect(slots, layer[slot], GGML_TYPE_BF16);
  }
  collect(slots, w.proj_w, GGML_TYPE_BF16);
  // The embedding is also the output head, so promoting it changes the type used for both the
  // token lookup and the logits.
  collect(slots, w.token_embd, GGML_TYPE_BF16);
  // gate and up are among these slots, and pack_weights reads them next.
  for (CanaryQwenDecLayer& layer : w.dec_layers) {
    for (ggml_tensor** slot : {&layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down}) {
      collect(slots, *slot, GGML_TYPE_BF16);
    }
  }
  const F32Promotion how{GGML_TYPE_BF16, true,
                         "BF16\xE2\x86\x92"
                         "F32 linear promotion buffer alloc failed",
                         "no bf16 to_float trait \xE2\x80\x94 skipping linear promotion",
                         "BF16 linear weights to F32 for CPU backend"};
  return transcribe_promote_conv_pw_f32(m.backends, slots, kLabel, &m.ctx_linear_f32, &m.buf_linear_f32, how);
}

}  // namespace transcribe::canary_qwen
