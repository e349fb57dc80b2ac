#pragma once
// The decoder's key/value cache as the attention builders see it. The family allocates and frees
// the tensors; the builders only read them and the context length.
//
// Each tensor is one flat F32 or F16 tensor. Within a position the d_model values are head-major
// (head h holds elements h * head_dim .. (h + 1) * head_dim - 1). Element offset of the first
// value of (layer L, utterance b, position or frame p):
//   self, single:   (L * n_ctx + p) * d_model
//   cross, single:  (L * T_enc + p) * d_model
//   self, batched:  ((L * B + b) * n_ctx + p) * d_model
//   cross, batched: ((L * B + b) * T_enc + p) * d_model
// where T_enc is the encoder length the cross cache was filled for (per utterance, padded to the
// longest of a batch).

#include "ggml.h"

namespace transcribe::encdec {

struct KvCache {
  ggml_tensor* kv_self_k = nullptr;
  ggml_tensor* kv_self_v = nullptr;
  ggml_tensor* kv_cross_k = nullptr;
  ggml_tensor* kv_cross_v = nullptr;
  int n_ctx = 0;  // self-attention positions per utterance
};

}  // namespace transcribe::encdec
