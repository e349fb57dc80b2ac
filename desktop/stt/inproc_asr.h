#pragma once
// The desktop program's own whisper decoding, on one thread: requests are decoded one after
// another on the processor, a prewarm loads the model early, and the model is unloaded after a
// stretch without requests. The GPU worker's stand-in when there is no worker or it died.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "asr-core/local_asr_config.h"
#include "asr-core/local_asr_output.h"
#include "asr-core/whisper_wrapper.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/channel.h"
#include "support/time/clock.h"

namespace hesk::stt {

inline constexpr std::string_view kInprocIdleVariable = "TOLVANE_DICTATION_ASR_IDLE_SECS";

// The idle time-out: none (never unload) for 0, at least 30 s otherwise, 600 s when unset or
// not a number.
std::optional<std::chrono::seconds> inproc_idle_timeout(const support::Env& env);

struct InprocTranscribe {
  support::Sender<support::Result<asr_core::LocalAsrOutput>> reply;
  std::vector<float> pcm;
  asr_core::DictationLocalAsrConfig config;
};
struct InprocPrewarm {
  asr_core::DictationLocalAsrConfig config;
};
using InprocRequest = std::variant<InprocTranscribe, InprocPrewarm>;

// The thread body: serves `requests` until every sender is gone.
void run_inproc_asr(support::Receiver<InprocRequest> requests, std::unique_ptr<asr_core::WhisperModelSlot> slot,
                    std::optional<std::chrono::seconds> idle_timeout, std::shared_ptr<support::Clock> clock,
                    const support::Env& env);

class InprocAsr {
 public:
  // Makes the thread's model slot; called on the thread.
  using SlotFactory = std::function<std::unique_ptr<asr_core::WhisperModelSlot>()>;

  // Starts the thread "tolvane-inproc-asr".
  InprocAsr(const support::Env& env, std::shared_ptr<support::Clock> clock, SlotFactory make_slot);
  // A slot on the processor with the desktop build's sampling.
  static SlotFactory cpu_slot(support::Env env);
  // Closes the request channel and waits for the thread to finish what it is doing.
  ~InprocAsr();
  InprocAsr(const InprocAsr&) = delete;
  InprocAsr& operator=(const InprocAsr&) = delete;

  // Waits for the reply without a time limit: a decode takes as long as it takes. A thread that
  // has ended (or died during the decode) is an error, never a hang.
  support::Result<asr_core::LocalAsrOutput> transcribe(std::span<const float> pcm,
                                                       const asr_core::DictationLocalAsrConfig& config);
  void prewarm(const asr_core::DictationLocalAsrConfig& config);

 private:
  std::shared_ptr<support::Clock> clock_;
  support::Sender<InprocRequest> requests_;
  support::ThreadHandle thread_;
};

}  // namespace hesk::stt
