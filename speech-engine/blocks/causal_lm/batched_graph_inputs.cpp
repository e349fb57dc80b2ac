/*
 * Declares the input tensors of the batched prefill and step graphs and copies the prefill's host
 * arrays into them. The tensors are created while the graph is built and filled once they have
 * backend memory. Uploads are raw byte copies, so t_max, B, hidden and the element types must
 * agree between the tensors and the host values.
 */
#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"

#include "speech-engine/blocks/common/graph_ops.h"

#include "ggml-backend.h"

#include <iterator>

namespace transcribe::causal_lm {
namespace {

// Copies contiguous host values to the start of the tensor's buffer.
void upload(ggml_tensor* tensor, const auto& values) {
  // The byte count comes from the host container, not from the tensor's shape.
  ggml_backend_tensor_set(tensor, std::data(values), 0, std::size(values) * sizeof(*std::data(values)));
}

}  // namespace

BatchedPrefillTensors make_batched_prefill_tensors(ggml_context* ctx, std::int32_t t_max, std::int32_t B,
                                                   std::int64_t hidden) {
  // Utterances are flattened into one row dimension, matching the u * t_max + position indexing of
  // the host arrays; 64 bits keep the product from overflowing.
  const std::int64_t rows = std::int64_t{t_max} * B;
  BatchedPrefillTensors in;
  in.token_ids = transcribe_graph_input(ctx, GGML_TYPE_I32, t_max, B, 1, 1, nullptr);
  in.audio = transcribe_graph_input(ctx, GGML_TYPE_F32, hidden, rows, 1, 1, nullptr);
  in.text_mask = transcribe_graph_input(ctx, GGML_TYPE_F32, 1, rows, 1, 1, nullptr);
  in.positions = transcribe_graph_input(ctx, GGML_TYPE_I32, t_max, 1, 1, 1, nullptr);
  // One mask without a batch dimension serves all utterances.
  in.mask = transcribe_graph_input(ctx, GGML_TYPE_F16, t_max, t_max, 1, 1, nullptr);
  in.cache_rows = transcribe_graph_input(ctx, GGML_TYPE_I64, t_max, B, 1, 1, nullptr);
  in.last = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, B, 1, 1, nullptr);
  return in;
}

void set_batched_prefill_inputs(const BatchedPrefillTensors& tensors, const BatchedPrefillInputs& values,
                                std::span<const std::int32_t> last) {
  upload(tensors.token_ids, values.token_ids);
  upload(tensors.audio, values.audio);
  upload(tensors.text_mask, values.text_mask);
  upload(tensors.positions, values.positions);
  upload(tensors.mask, values.mask);
  upload(tensors.cache_rows, values.cache_rows);
  // Taken from the separate argument, so values.last is not uploaded unless the caller passes it.
  upload(tensors.last, last);
}

BatchedStepTensors make_batched_step_tensors(ggml_context* ctx, std::int32_t n_kv, std::int32_t B) {
  BatchedStepTensors in;
  in.token_ids = transcribe_graph_input(ctx, GGML_TYPE_I32, B, 1, 1, 1, nullptr);
  in.positions = transcribe_graph_input(ctx, GGML_TYPE_I32, B, 1, 1, 1, nullptr);
  in.cache_rows = transcribe_graph_input(ctx, GGML_TYPE_I64, 1, B, 1, 1, nullptr);
  // Unlike the prefill mask, this has a batch dimension, giving each sequence its own row of n_kv
  // entries.
  in.masks = transcribe_graph_input(ctx, GGML_TYPE_F16, n_kv, 1, 1, B, nullptr);
  return in;
}

}  // namespace transcribe::causal_lm
