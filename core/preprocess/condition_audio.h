#pragma once
// Cleans 16 kHz speech audio in place before recognition: a 70 Hz high-pass against rumble and
// DC offset, a noise-suppression pass at 48 kHz (on unless TOLVANE_AUDIO_RNNOISE turns it off),
// and one gain towards a fixed level without clipping. Logs one debug line per call.
//
// Safe to call from several threads at once: each call owns its filters and suppressor state.

#include <span>

#include "core/preprocess/noise_suppressor.h"
#include "support/base/env.h"
#include "support/time/clock.h"

namespace hesk::core {

// What conditioning reads from outside: the switch, the clock its timings come from and where
// suppressor states come from.
struct ConditionDeps {
  const support::Env& env;
  const support::Clock& clock;
  const NoiseSuppressorFactory& suppressors;
};

// `samples` are mono 16 kHz; they keep their length. An empty buffer is left as it is.
void condition_audio(std::span<float> samples, const ConditionDeps& deps);

// The same with the process environment, the real clock and the speexdsp suppressor.
void condition_audio(std::span<float> samples);

}  // namespace hesk::core
