/*
 * Looks up the model's weight tensors by name in a ggml context and stores the handles in
 * MoonshineWeights. bind_tensors derives the expected sizes from the hyperparameters, walks the
 * stem, the encoder layers and then the decoder, and every lookup ends in bind. The chains of &&
 * stop at the first lookup that fails, so the slots behind it are not touched and the weights stay
 * partly filled; the status has to be checked before any handle is used.
 */
#include "speech-engine/families/moonshine/moonshine_weights.h"

#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/moonshine/moonshine_hparams.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace transcribe::moonshine {
namespace {

const std::initializer_list<ggml_type> kVec = {GGML_TYPE_F32};
const std::initializer_list<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
// Only matrices may be quantised. ggml packs these types in blocks along ne[0], 32 values for Q8_0
// and 256 for the K types, so the row length has to be a multiple of the block.
const std::initializer_list<ggml_type> kMat = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                               GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                               GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, std::initializer_list<ggml_type> types,
          std::initializer_list<std::int64_t> ne) {
  // The slot is assigned even when the lookup fails, so a failed bind leaves a null there and not
  // an older handle.
  slot = transcribe_get_tensor_checked(ctx, name.c_str(), types, ne, kLabel);
  return slot != nullptr;
}

// Builds the part of the name that a layer's tensors share: "enc" and 3 give "enc.blocks.3.".
std::string layer_prefix(const char* side, int index) {
  return std::string(side) + ".blocks." + std::to_string(index) + ".";
}

// Sizes are in ggml order, ne[0] first, so {d, f} is a matrix that takes d values and gives f.
bool bind_encoder_layer(ggml_context* ctx, std::int64_t d, std::int64_t f, int i, EncoderLayerWeights& l) {
  const std::string p = layer_prefix("enc", i);
  return bind(ctx, l.norm_attn_w, p + "norm_attn.weight", kVec, {d}) &&
         bind(ctx, l.attn_q_w, p + "attn.q.weight", kMat, {d, d}) &&
         bind(ctx, l.attn_k_w, p + "attn.k.weight", kMat, {d, d}) &&
         bind(ctx, l.attn_v_w, p + "attn.v.weight", kMat, {d, d}) &&
         bind(ctx, l.attn_out_w, p + "attn.out.weight", kMat, {d, d}) &&
         bind(ctx, l.norm_ffn_w, p + "norm_ffn.weight", kVec, {d}) &&
         bind(ctx, l.fc1_w, p + "ffn.fc1.weight", kMat, {d, f}) && bind(ctx, l.fc1_b, p + "ffn.fc1.bias", kVec, {f}) &&
         bind(ctx, l.fc2_w, p + "ffn.fc2.weight", kMat, {f, d}) && bind(ctx, l.fc2_b, p + "ffn.fc2.bias", kVec, {d});
}

// The feed-forward sizes differ from the encoder's: fc1 gives 2 * f values while fc2 takes f. With
// d = 16 and f = 32 that is {16, 64} and then {32, 16}, so the graph must bring the 64 down to 32
// in between.
bool bind_decoder_layer(ggml_context* ctx, std::int64_t d, std::int64_t f, int i, DecoderLayerWeights& l) {
  const std::string p = layer_prefix("dec", i);
  return bind(ctx, l.norm_self_w, p + "norm_self.weight", kVec, {d}) &&
         bind(ctx, l.self_q_w, p + "self_attn.q.weight", kMat, {d, d}) &&
         bind(ctx, l.self_k_w, p + "self_attn.k.weight", kMat, {d, d}) &&
         bind(ctx, l.self_v_w, p + "self_attn.v.weight", kMat, {d, d}) &&
         bind(ctx, l.self_out_w, p + "self_attn.out.weight", kMat, {d, d}) &&
         bind(ctx, l.norm_cross_w, p + "norm_cross.weight", kVec, {d}) &&
         bind(ctx, l.cross_q_w, p + "cross_attn.q.weight", kMat, {d, d}) &&
         bind(ctx, l.cross_k_w, p + "cross_attn.k.weight", kMat, {d, d}) &&
         bind(ctx, l.cross_v_w, p + "cross_attn.v.weight", kMat, {d, d}) &&
         bind(ctx, l.cross_out_w, p + "cross_attn.out.weight", kMat, {d, d}) &&
         bind(ctx, l.norm_ffn_w, p + "norm_ffn.weight", kVec, {d}) &&
         bind(ctx, l.fc1_w, p + "ffn.fc1.weight", kMat, {d, 2 * f}) &&
         bind(ctx, l.fc1_b, p + "ffn.fc1.bias", kVec, {2 * f}) &&
         bind(ctx, l.fc2_w, p + "ffn.fc2.weight", kMat, {f, d}) && bind(ctx, l.fc2_b, p + "ffn.fc2.bias", kVec, {d});
}

}  // namespace

// Reads three stem channels and three kernel sizes without a length check, so the hyperparameters
// must hold at least that many.
transcribe_status bind_tensors(ggml_context* ctx, const MoonshineHParams& h, MoonshineWeights& w) {
  const std::int64_t d = h.enc_d_model;
  const std::int64_t c0 = h.conv_stem_channels[0];
  const std::int64_t c1 = h.conv_stem_channels[1];
  const std::int64_t c2 = h.conv_stem_channels[2];
  const std::vector<std::int32_t>& k = h.conv_stem_kernel_sizes;
  bool ok = bind(ctx, w.conv0_w, "enc.conv.0.weight", kConv, {k[0], 1, c0}) &&
            bind(ctx, w.conv1_w, "enc.conv.1.weight", kConv, {k[1], c0, c1}) &&
            bind(ctx, w.conv1_b, "enc.conv.1.bias", kVec, {c1}) &&
            bind(ctx, w.conv2_w, "enc.conv.2.weight", kConv, {k[2], c1, c2}) &&
            bind(ctx, w.conv2_b, "enc.conv.2.bias", kVec, {c2}) &&
            bind(ctx, w.conv_norm_w, "enc.conv.norm.weight", kVec, {d}) &&
            bind(ctx, w.conv_norm_b, "enc.conv.norm.bias", kVec, {d}) &&
            bind(ctx, w.enc_final_norm_w, "enc.final_norm.weight", kVec, {d});
  // The layer lists grow only as far as their tensors are there, so a file that claims a
  // billion layers fails at the first missing one rather than reserving for all of them.
  w.enc_layers.clear();
  // The reference from emplace_back is used only during this call, since the next growth of the
  // vector may move the layers. A count of zero or less binds no layer and is no error here.
  for (int i = 0; ok && i < h.enc_n_layers; ++i) {
    ok = bind_encoder_layer(ctx, d, h.enc_ffn_dim, i, w.enc_layers.emplace_back());
  }
  const std::int64_t dd = h.dec_d_model;
  ok = ok && bind(ctx, w.token_embd, "dec.token_embd.weight", kMat, {dd, h.vocab_size}) &&
       bind(ctx, w.dec_final_norm_w, "dec.final_norm.weight", kVec, {dd});
  w.dec_layers.clear();
  for (int i = 0; ok && i < h.dec_n_layers; ++i) {
    ok = bind_decoder_layer(ctx, dd, h.dec_ffn_dim, i, w.dec_layers.emplace_back());
  }
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::moonshine
