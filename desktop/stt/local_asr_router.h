#pragma once
// One recording to a transcript with the on-device whisper model: the GPU worker first, the
// in-process thread when there is no worker, it is quarantined, or it died during this very
// dictation. What the router needs from the dictation settings comes in through functions, so
// it holds no policy of its own beyond the order of the paths.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "asr-core/local_asr_config.h"
#include "asr-core/local_asr_output.h"
#include "desktop/stt/gpu_worker_slot.h"
#include "desktop/stt/inproc_asr.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::stt {

inline constexpr std::string_view kNoAvx2Sentence =
    "This computer's CPU does not support the on-device speech model (AVX2 required). Switch dictation to a cloud "
    "provider in Settings.";

struct LocalAsrRouterDeps {
  std::function<bool()> has_avx2;
  // The decode configuration for the output language; its error sentence is returned unchanged.
  std::function<support::Result<asr_core::DictationLocalAsrConfig>(std::string_view language)> decode_config;
  // Whether a transcript is no real speech (only punctuation, filler and the like).
  std::function<bool(std::string_view transcript)> is_degenerate_transcript;
  std::shared_ptr<support::Clock> clock = support::real_clock();
};

// The output, or "local speech returned no usable transcript" when the check rejects it.
support::Result<asr_core::LocalAsrOutput> check_local_transcript(
    asr_core::LocalAsrOutput output, const std::function<bool(std::string_view)>& is_degenerate_transcript);

class LocalAsrRouter {
 public:
  LocalAsrRouter(LocalAsrRouterDeps deps, GpuWorkerSlot& worker, InprocAsr& inproc)
      : deps_(std::move(deps)), worker_(worker), inproc_(inproc) {}

  // Blocks for the whole decode: run it on the blocking pool.
  support::Result<asr_core::LocalAsrOutput> route_local_asr(std::string_view wav, std::string_view language);

 private:
  LocalAsrRouterDeps deps_;
  GpuWorkerSlot& worker_;
  InprocAsr& inproc_;
};

}  // namespace hesk::stt
