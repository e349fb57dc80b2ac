#pragma once
// What a front end derives from its configuration once, for every compute call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "speech-engine/core/features/detail/real_fft_plan.h"

namespace transcribe::detail {

enum class PadMode { none, constant, reflect };
enum class Normalize { none, per_utterance, global, per_feature };

// The non-zero columns of one filterbank row: skipping the rest of the row changes no sum.
struct BandSpan {
  std::size_t begin;
  std::size_t end;
};

struct MelFrontendPlan {
  PadMode pad_mode = PadMode::reflect;
  Normalize normalize = Normalize::per_feature;
  int n_fft = 0;
  int hop = 0;
  int win_length = 0;
  int num_mels = 0;
  int n_freq = 0;
  // A power-of-two frame length is transformed in double precision, any other in single.
  bool double_precision = false;
  std::vector<float> window_single;
  std::vector<BandSpan> band_spans;
  std::optional<RealFftPlan<double>> fft_double;
  std::optional<RealFftPlan<float>> fft_single;
};

}  // namespace transcribe::detail
