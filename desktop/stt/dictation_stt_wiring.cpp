/*
 * Fills the function tables that dictation, the readiness report and the prewarm call, so that
 * those parts need not know where the policy, folders, cloud settings or Nemotron cache come from.
 * speech_prewarm_deps builds on speech_readiness_deps, while dictation_stt_deps fills a table of
 * its own. The lambdas hold shared pointers or copies and no reference to the wiring, so the
 * wiring may be gone when they run. What they report is worked out at each call, not when the
 * table is built.
 */
#include "desktop/stt/dictation_stt_wiring.h"

#include "asr-core/wav_decode.h"
#include "desktop/stt/nemotron_catalog.h"
#include "support/base/text.h"

namespace hesk::stt {

namespace {

// Falls back to the process's policy when none is given. That object is not owned here, so the
// pointer gets a deleter that does nothing; the default one would delete an object that this code
// never allocated.
std::shared_ptr<const SttSetupPolicy> policy_or_process(std::shared_ptr<const SttSetupPolicy> policy) {
  if (policy) return policy;
  return std::shared_ptr<const SttSetupPolicy>(&init_stt_setup_policy(), [](const SttSetupPolicy*) {});
}

std::shared_ptr<const support::Env> env_or_process(std::shared_ptr<const support::Env> env) {
  return env ? env : std::make_shared<support::Env>(support::Env::process());
}

}  // namespace

SpeechReadinessDeps speech_readiness_deps(const SpeechPathWiring& wiring) {
  auto policy = policy_or_process(wiring.policy);
  // Unlike the policy and the environment, the folders have no fallback: the lambdas dereference
  // this copy of the pointer, so it must be set when the wiring is passed in.
  auto folders = wiring.folders;
  SpeechReadinessDeps deps;
  deps.cloud_whisper_selected = [folders, policy] { return cloud_whisper_selected(*folders, *policy); };
  deps.cloud_key_present = [env = env_or_process(wiring.cloud.env)] {
    return asr_cloud::cloud_speech_key(*env).has_value();
  };
  // The installation's address as the environment gives it, so that a report built without the
  // program's cloud settings judges the same address the client will use.
  deps.cloud_address_refusal = [env = env_or_process(wiring.cloud.env)]() -> std::optional<std::string> {
    if (asr_cloud::deepinfra_settings(*env)) return std::nullopt;
    // An unset variable becomes empty text, and ends_with is false for that, so the loop never
    // pops from an empty string. Trimming comes first so that trailing blanks cannot hide a slash:
    // "host/v1// " ends as "host/v1".
    std::string endpoint(support::trim(env->get(asr_cloud::kDeepInfraBaseUrlVariable).value_or("")));
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return asr_cloud::refused_address_text(endpoint);
  };
  deps.nemotron_selected = [folders] { return nemotron_selected(*folders); };
  deps.selected_nemotron_installed = [folders] { return selected_nemotron_installed(*folders); };
  deps.local_whisper_model_present = wiring.local_whisper_model_present;
  deps.local_whisper_decode_config = wiring.local_whisper_decode_config;
  return deps;
}

SpeechPrewarmDeps speech_prewarm_deps(const SpeechPathWiring& wiring) {
  auto folders = wiring.folders;
  SpeechPrewarmDeps deps;
  deps.readiness = speech_readiness_deps(wiring);
  deps.env = env_or_process(wiring.cloud.env);
  deps.cloud_client = wiring.cloud_client;
  if (!deps.cloud_client) deps.cloud_client = [cloud = wiring.cloud] { return asr_cloud::deepinfra_client(cloud); };
  deps.selected_nemotron_variant = [folders] { return selected_nemotron_variant(*folders); };
  deps.nemotron_model_installed = [folders](NemotronVariant v) { return nemotron_model_installed(*folders, v); };
  // TRY passes a failed load on as the error; after a successful one the caller gets a bare ok
  // without the load's own result.
  deps.load_nemotron_model = [models = wiring.nemotron](NemotronVariant v) -> support::Result<void> {
    TRY(models->load_nemotron_model(v));
    return support::ok();
  };
  deps.start_local_asr = wiring.start_local_asr;
  deps.has_avx2 = wiring.has_avx2;
  deps.prewarm_gpu_worker = wiring.prewarm_gpu_worker;
  deps.prewarm_inproc = wiring.prewarm_inproc;
  return deps;
}

namespace {

// Meeting processing's answers where the program has none yet: no whisper model, so the
// on-device paths refuse with the sentence the dispatcher gives for a missing model, and no
// dispatcher function is ever empty.
void refuse_what_meeting_processing_leaves_empty(DictationSttDeps& deps) {
  // Each function is tested by itself, so one that was wired stays in use even when its neighbours
  // are filled in here.
  if (!deps.local_whisper_model_present) deps.local_whisper_model_present = [] { return false; };
  if (!deps.route_local_asr) {
    deps.route_local_asr = [](std::string_view, std::string_view) -> support::Result<asr_core::LocalAsrOutput> {
      return std::unexpected(std::string(kLocalModelRequiredSentence));
    };
  }
  if (!deps.meeting_asr_unavailable_reason) {
    deps.meeting_asr_unavailable_reason = [] { return std::optional<std::string>(kLocalModelRequiredSentence); };
  }
}

}  // namespace

DictationSttDeps dictation_stt_deps(const DictationSttWiring& wiring) {
  std::shared_ptr<const SttSetupPolicy> policy = policy_or_process(wiring.policy);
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
  // Has to follow the three copies from the wiring above, which would otherwise overwrite the
  // refusals with empty functions.
  refuse_what_meeting_processing_leaves_empty(deps);
  return deps;
}

}  // namespace hesk::stt
