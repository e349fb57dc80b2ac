#include "desktop/stt/dictation_stt_wiring.h"

#include "asr-core/wav_decode.h"
#include "desktop/stt/nemotron_catalog.h"

namespace hesk::stt {

DictationSttDeps dictation_stt_deps(const DictationSttWiring& wiring) {
  std::shared_ptr<const SttSetupPolicy> policy = wiring.policy;
  if (!policy) policy = std::shared_ptr<const SttSetupPolicy>(&init_stt_setup_policy(), [](const SttSetupPolicy*) {});
  auto folders = wiring.folders;

  DictationSttDeps deps;
  deps.clock = wiring.clock;
  deps.blocking_pool = wiring.blocking_pool;
  deps.cloud_whisper_selected = [folders, policy] { return cloud_whisper_selected(*folders, *policy); };
  deps.cloud_client = wiring.cloud_client;
  if (!deps.cloud_client) deps.cloud_client = [cloud = wiring.cloud] { return asr_cloud::deepinfra_client(cloud); };
  deps.decode_wav = [](std::string_view wav) { return asr_core::decode_wav_to_16k_mono(wav); };
  deps.nemotron_selected = [folders] { return nemotron_selected(*folders); };
  deps.selected_nemotron_variant = [folders] { return selected_nemotron_variant(*folders); };
  deps.selected_nemotron_installed = [folders] { return selected_nemotron_installed(*folders); };
  deps.run_nemotron = [models = wiring.nemotron](NemotronVariant variant, std::string_view wav,
                                                 std::string_view language) {
    return models->run_nemotron_transcription(variant, wav, language);
  };
  deps.local_whisper_model_present = wiring.local_whisper_model_present;
  deps.route_local_asr = wiring.route_local_asr;
  deps.meeting_asr_unavailable_reason = wiring.meeting_asr_unavailable_reason;
  deps.recommended_model_is_nemotron = [policy] { return policy->local_model == kNemotronQ4Key; };
  return deps;
}

}  // namespace hesk::stt
