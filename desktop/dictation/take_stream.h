#pragma once
// The take built while it records, so that the stop has only its last moments left to do. The
// capture's blocks, as the audio drain receives them, are resampled to 16 kHz, written into the
// dictation WAV and conditioned for the cloud recogniser as they arrive, off the audio callback.
//
// The stop compares what arrived with the take the recorder hands over. When they differ (the
// drain fell behind and the recorder dropped a block, or the take ran into its length limit) or
// the drain does not catch up in time, the stop builds the take from the recorder's audio as it
// always could; the result is the same either way.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/preprocess/condition_audio.h"
#include "desktop/dictation/dictation_wav.h"
#include "recorder/resample.h"
#include "support/base/env.h"
#include "support/time/clock.h"

namespace hesk::dictation {

// The drain works through the last blocks within milliseconds of the stop; past this the take is
// built from the recorder's audio instead.
inline constexpr auto kTakeStreamCatchUp = std::chrono::milliseconds(1000);

struct StreamedTake {
  // As encode_dictation_wav of the take resampled to 16 kHz, and measure_speech_energy of it.
  std::string wav;
  std::optional<SpeechEnergy> energy;
  // The cloud recogniser's audio, as asr_core::decode_wav_to_16k_mono gives it for `wav`; none
  // when conditioning ran out of memory.
  std::optional<std::vector<float>> conditioned;
};

// What conditioning reads: the switch from the program's environment (as the recogniser's own
// decoding does), the clock of its timings and the noise suppressor.
struct TakeStreamConfig {
  support::Env env = support::Env::process();
  std::shared_ptr<support::Clock> clock = support::real_clock();
  const core::NoiseSuppressorFactory* suppressors = &core::program_noise_suppressors();
};

class TakeStream {
 public:
  TakeStream(std::uint32_t rate, TakeStreamConfig config);

  // One captured block (mono at the capture rate), from the drain thread.
  void push(std::span<const float> block);
  // The drain has ended: no more blocks.
  void close();

  // Once the recorder has handed over the take (`captured_samples` at `rate`): waits, on `clock`
  // until `deadline`, for the blocks to add up to the take, then finishes it. None when the
  // blocks are not the take or did not arrive in time. Later blocks are ignored.
  std::optional<StreamedTake> finish(std::size_t captured_samples, std::uint32_t rate, support::Clock& clock,
                                     support::SteadyTime deadline);

 private:
  const std::uint32_t rate_;
  const TakeStreamConfig config_;
  const core::ConditionDeps deps_;
  std::mutex mutex_;
  std::condition_variable changed_;
  recorder::CaptureResampler resampler_;
  DictationWavWriter wav_;
  core::AudioConditioner conditioner_;
  std::vector<float> at_16k_;
  std::vector<float> decoded_;
  std::size_t pushed_ = 0;
  bool closed_ = false;
  bool finished_ = false;

  void take_16k();  // writes and conditions what the resampler gave; holds the lock
};

// The hand-over of the recording take's stream from its start to its stop; one take at a time.
class TakeStreams {
 public:
  explicit TakeStreams(TakeStreamConfig config = {}) : config_(std::move(config)) {}

  // A new stream for the take of `session_id`, replacing any earlier one.
  std::shared_ptr<TakeStream> begin(std::string session_id, std::uint32_t rate);
  // The stream of `session_id`, handed over once; null when there is none for it.
  std::shared_ptr<TakeStream> take(std::string_view session_id);

 private:
  TakeStreamConfig config_;
  std::mutex mutex_;
  std::string session_id_;
  std::shared_ptr<TakeStream> stream_;
};

}  // namespace hesk::dictation
