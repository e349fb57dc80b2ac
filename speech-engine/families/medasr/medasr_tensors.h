#pragma once
// The medasr tensor table: every weight the front end, the subsampling stack, the blocks and the
// CTC head read, looked up by name with its allowed element types and exact shape, and the raw
// batch-norm statistics of each block, which the load folds into a per-channel scale and shift.

#include "speech-engine/families/medasr/medasr_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::medasr {

struct MedAsrBlockTensors {
  ggml_tensor* norm_ff1 = nullptr;         // [hidden]
  ggml_tensor* ff1_up = nullptr;           // [hidden, intermediate]
  ggml_tensor* ff1_down = nullptr;         // [intermediate, hidden]
  ggml_tensor* norm_attn = nullptr;        // [hidden]
  ggml_tensor* attn_q = nullptr;           // [hidden, hidden]
  ggml_tensor* attn_k = nullptr;           // [hidden, hidden]
  ggml_tensor* attn_v = nullptr;           // [hidden, hidden]
  ggml_tensor* attn_o = nullptr;           // [hidden, hidden]
  ggml_tensor* norm_conv = nullptr;        // [hidden]
  ggml_tensor* conv_pointwise1 = nullptr;  // [1, hidden, 2 hidden]
  ggml_tensor* conv_depthwise = nullptr;   // [conv_kernel, 1, hidden]
  ggml_tensor* conv_pointwise2 = nullptr;  // [1, hidden, hidden]
  ggml_tensor* norm_ff2 = nullptr;         // [hidden]
  ggml_tensor* ff2_up = nullptr;           // [hidden, intermediate]
  ggml_tensor* ff2_down = nullptr;         // [intermediate, hidden]
  ggml_tensor* norm_post = nullptr;        // [hidden]
};

// The raw batch norm of one block's convolution module, each [hidden] F32.
struct RawBatchNorm {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  ggml_tensor* running_mean = nullptr;
  ggml_tensor* running_var = nullptr;
};

// The raw batch norms of one load, block by block. Each load keeps its own, so models may load
// side by side on several threads.
using BatchNormCatalogue = std::vector<RawBatchNorm>;

struct MedAsrTensors {
  ggml_tensor* mel_filterbank = nullptr;  // [num_mels, n_fft/2+1]
  ggml_tensor* window = nullptr;          // [win_length]
  ggml_tensor* dense_0_weight = nullptr;  // [num_mel_bins, hidden]
  ggml_tensor* dense_0_bias = nullptr;
  ggml_tensor* conv_0_weight = nullptr;  // [sub_kernel, hidden, hidden]
  ggml_tensor* conv_0_bias = nullptr;
  ggml_tensor* conv_1_weight = nullptr;  // [sub_kernel, hidden, sub_channels]
  ggml_tensor* conv_1_bias = nullptr;
  ggml_tensor* dense_1_weight = nullptr;  // [sub_channels, hidden]
  ggml_tensor* dense_1_bias = nullptr;
  std::vector<MedAsrBlockTensors> blocks;
  ggml_tensor* out_norm = nullptr;    // [hidden]
  ggml_tensor* ctc_weight = nullptr;  // [1, hidden, vocab_size]
  ggml_tensor* ctc_bias = nullptr;    // [vocab_size]
  // Host copies of each block's folded batch norm, n_layers vectors of hidden values; every run
  // uploads them into its graph.
  std::vector<std::vector<float>> bn_scale;
  std::vector<std::vector<float>> bn_shift;
};

// Looks up and checks every tensor in file-table order, filling `catalogue` with each block's raw
// batch norm. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a context;
// TRANSCRIBE_ERR_GGUF_LOAD after the lookup's message.
transcribe_status bind_tensors(ggml_context* weights, const MedAsrHParams& h, MedAsrTensors& t,
                               BatchNormCatalogue& catalogue);
transcribe_status bind_block_tensors(ggml_context* weights, const MedAsrHParams& h, int block, MedAsrBlockTensors& b,
                                     RawBatchNorm& bn);

// Folds each block's raw batch norm (values read from their back-end buffer) into the host scale
// and shift lists, with epsilon 1e-5, and empties the catalogue. TRANSCRIBE_OK;
// TRANSCRIBE_ERR_INVALID_ARGUMENT for no blocks or no width; TRANSCRIBE_ERR_GGUF_LOAD after a
// message when the catalogue does not fit the blocks.
transcribe_status fuse_batch_norm(const MedAsrHParams& h, MedAsrTensors& t, BatchNormCatalogue& catalogue);

}  // namespace transcribe::medasr
