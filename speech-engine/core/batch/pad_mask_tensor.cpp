/*
 * The two public fills differ only in the mask kind and share one helper, which builds the values
 * on the host, checks the tensor and uploads them through its backend.
 */
#include "speech-engine/core/batch/pad_mask_tensor.h"

#include "speech-engine/core/batch/pad_mask.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-backend.h"

namespace transcribe {

namespace {

void fill(ggml_tensor* mask, std::span<const std::int32_t> lengths, std::int64_t T, std::int64_t B, PadMaskKind kind) {
  if (mask == nullptr || T < 1 || B < 1) {
    return;
  }
  const std::vector<float> host = build_pad_mask(lengths, T, B, kind);
  const std::size_t bytes = host.size() * sizeof(float);
  // Size alone is not enough: a 5 x 2 tensor of 32-bit integers also has the 40 bytes needed.
  if (mask->type != GGML_TYPE_F32 || ggml_nbytes(mask) < bytes) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_fill_pad_mask: mask \"%s\" cannot hold %lld x %lld F32 values",
                   ggml_get_name(mask), static_cast<long long>(T), static_cast<long long>(B));
    return;
  }
  // The tensor's storage may lie outside host memory, so it is not written through a pointer.
  ggml_backend_tensor_set(mask, host.data(), 0, bytes);
}

}  // namespace

void transcribe_fill_pad_mask_additive(ggml_tensor* mask, std::span<const std::int32_t> lengths, std::int64_t T,
                                       std::int64_t B) {
  fill(mask, lengths, T, B, PadMaskKind::additive);
}

void transcribe_fill_pad_mask_binary(ggml_tensor* mask, std::span<const std::int32_t> lengths, std::int64_t T,
                                     std::int64_t B) {
  fill(mask, lengths, T, B, PadMaskKind::binary);
}

}  // namespace transcribe
