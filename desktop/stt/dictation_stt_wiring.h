#pragma once
// The dispatcher's functions filled from the program's own parts: the speech-setup policy and
// the stored preferences, the process's cloud client, the Nemotron model cache and the on-device
// router. What meeting processing answers (the whisper model's presence, why no meeting engine
// can run) comes in as functions.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asr-cloud/deepinfra.h"
#include "core/paths/folder_provider.h"
#include "desktop/stt/dictation_stt.h"
#include "desktop/stt/nemotron_transcription.h"
#include "desktop/stt/speech_readiness.h"
#include "desktop/stt/stt_policy.h"

namespace hesk::stt {

struct DictationSttWiring {
  std::shared_ptr<const core::FolderProvider> folders;
  std::shared_ptr<support::Clock> clock = support::real_clock();
  std::shared_ptr<support::WorkerPool> blocking_pool;
  asr_cloud::CloudSpeechServices cloud;
  // Empty: the process's one client, made from `cloud` on first use.
  std::function<asr_cloud::ClientResult()> cloud_client;
  // Null: the process's policy.
  std::shared_ptr<const SttSetupPolicy> policy;
  std::shared_ptr<NemotronModels> nemotron;
  // LocalAsrRouter::route_local_asr of the process's router. The three of meeting processing,
  // when empty, refuse: no whisper model, and no meeting engine with kLocalModelRequiredSentence.
  std::function<support::Result<asr_core::LocalAsrOutput>(std::string_view wav, std::string_view language)>
      route_local_asr;
  std::function<bool()> local_whisper_model_present;
  std::function<std::optional<std::string>()> meeting_asr_unavailable_reason;
};

DictationSttDeps dictation_stt_deps(const DictationSttWiring& wiring);

// The readiness queries and the prewarm over the same parts.
struct SpeechPathWiring {
  std::shared_ptr<const core::FolderProvider> folders;
  std::shared_ptr<const SttSetupPolicy> policy;           // null: the process's
  asr_cloud::CloudSpeechServices cloud;                   // its env also holds the prewarm switch
  std::function<asr_cloud::ClientResult()> cloud_client;  // empty: the process's one client
  std::shared_ptr<NemotronModels> nemotron;
  // Meeting processing's answers.
  std::function<bool()> local_whisper_model_present;
  std::function<support::Result<asr_core::DictationLocalAsrConfig>(std::string_view language)>
      local_whisper_decode_config;
  // The on-device router's shared state: its start, the processor check and the two prewarms
  // (GpuWorkerSlot::prewarm and InprocAsr::prewarm).
  std::function<void()> start_local_asr;
  std::function<bool()> has_avx2;
  std::function<bool(const asr_core::DictationLocalAsrConfig&)> prewarm_gpu_worker;
  std::function<void(const asr_core::DictationLocalAsrConfig&)> prewarm_inproc;
};

SpeechReadinessDeps speech_readiness_deps(const SpeechPathWiring& wiring);
SpeechPrewarmDeps speech_prewarm_deps(const SpeechPathWiring& wiring);

}  // namespace hesk::stt
