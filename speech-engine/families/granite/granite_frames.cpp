/*
 * Computes log-mel features and rearranges them from one run per mel bin into one row per pair of
 * frames.
 */
#include "speech-engine/families/granite/granite_frames.h"

#include "speech-engine/core/api/barrier.h"

namespace transcribe::granite {

transcribe_status stack_frame_pairs(const MelFrontend& frontend, const float* pcm, std::int32_t n_samples,
                                    std::int32_t n_threads, std::vector<float>& out, std::int32_t& n_frames,
                                    const char* label) {
  // Cleared first, so each error return leaves a count of 0.
  n_frames = 0;
  if (pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  std::int32_t bins = 0;
  std::int32_t frames = 0;
  if (const int status = frontend.compute(pcm, static_cast<std::uint64_t>(n_samples), mel, bins, frames, n_threads);
      status != 0) {
    return static_cast<transcribe_status>(status);
  }
  if (frames % 2 != 0) --frames;
  const std::int32_t T = frames / 2;
  if (T < 1 || bins < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The buffer holds one run of stride values per bin. The stride may exceed the frame count, for
  // instance after an odd frame was dropped.
  const auto stride = static_cast<std::int64_t>(mel.size() / static_cast<std::size_t>(bins));
  if (stride < 1 || stride < frames) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: mel buffer stride (%d) < expected frames (%d)", label,
                static_cast<int>(stride), frames);
  }
  const std::size_t width = 2 * static_cast<std::size_t>(bins);
  out.assign(static_cast<std::size_t>(T) * width, 0.0f);
  for (std::int32_t i = 0; i < T; ++i) {
    float* row = out.data() + static_cast<std::size_t>(i) * width;
    for (std::int32_t c = 0; c < bins; ++c) {
      // With 80 bins and a stride of 101, row 3 takes bin 2 from mel[208] into row[2] and from
      // mel[209] into row[82].
      row[c] = mel[static_cast<std::size_t>(c * stride + 2 * i)];
      row[bins + c] = mel[static_cast<std::size_t>(c * stride + 2 * i + 1)];
    }
  }
  n_frames = T;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
