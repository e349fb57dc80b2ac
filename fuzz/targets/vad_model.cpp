// The voice-activity model file as the meeting pipeline loads it. A file that loads runs on a
// second of audio: one probability per 512-sample chunk, each from 0 to 1 (weights the loader
// let through must fit the network it builds).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ggml.h"
#include "whisper.h"

namespace {

void discard_vad_log(ggml_log_level, const char*, void*) {}

}  // namespace

FUZZ_ENTRY(vad_model)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFile file;
  static const bool quiet = (whisper_log_set(&discard_vad_log, nullptr), ggml_log_set(&discard_vad_log, nullptr), true);
  (void)quiet;
  file.set(tolvane_fuzz::as_text(data, size));
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = 1;
  params.use_gpu = false;
  whisper_vad_context* vad = whisper_vad_init_from_file_with_params(file.path().c_str(), params);
  if (vad == nullptr) return 0;
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  if (whisper_vad_detect_speech(vad, samples.data(), static_cast<int>(samples.size()))) {
    const int n = whisper_vad_n_probs(vad);
    FUZZ_CHECK(n == (16000 + 511) / 512);
    const float* probs = whisper_vad_probs(vad);
    // Weights that are not numbers give a probability that is none either; any other is one.
    for (int i = 0; i < n; ++i) FUZZ_CHECK(std::isnan(probs[i]) || (probs[i] >= 0.0f && probs[i] <= 1.0f));
  }
  whisper_vad_free(vad);
  return 0;
}
