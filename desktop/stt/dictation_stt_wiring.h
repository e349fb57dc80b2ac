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
  // LocalAsrRouter::route_local_asr of the process's router.
  std::function<support::Result<asr_core::LocalAsrOutput>(std::string_view wav, std::string_view language)>
      route_local_asr;
  std::function<bool()> local_whisper_model_present;
  std::function<std::optional<std::string>()> meeting_asr_unavailable_reason;
};

DictationSttDeps dictation_stt_deps(const DictationSttWiring& wiring);

}  // namespace hesk::stt
