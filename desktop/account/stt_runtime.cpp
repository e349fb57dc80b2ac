/*
 * Builds the speech runtime report from the stored preferences, the setup policy and the model
 * probes. The sources are first put into a wiring, which yields the readiness functions; those
 * functions, the probes and the model catalog then supply the fields. Folders and probes must be
 * set, while a null policy is replaced by the process's own.
 */
#include "desktop/account/stt_runtime.h"

#include "core/prefs/prefs_file.h"
#include "desktop/stt/dictation_stt_wiring.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/nemotron_catalog.h"
#include "desktop/stt/speech_readiness.h"

namespace hesk::account {

support::json::RecordDescriptor<SttRuntimeInfo> SttRuntimeInfo::describe() {
  namespace json = support::json;
  using R = SttRuntimeInfo;
  // The quoted names are the report's JSON keys, so changing one changes what its readers see. An
  // empty refusal leaves its key out.
  return json::record(
      "SttRuntimeInfo", json::field("dictation_provider", &R::dictation_provider),
      json::field("dictation_ready", &R::dictation_ready), json::field("dictation_stt_pref", &R::dictation_stt_pref),
      json::field("dictation_auto_provider", &R::dictation_auto_provider),
      json::field("whisper_installed", &R::whisper_installed), json::field("whisper_ready", &R::whisper_ready),
      json::field("whisper_vad_installed", &R::whisper_vad_installed),
      json::field("local_stt_model", &R::local_stt_model), json::field("nemotron_installed", &R::nemotron_installed),
      json::optional("cloud_address_refusal", &R::cloud_address_refusal).omit_when_empty());
}

SttRuntimeInfo get_stt_runtime(const SttRuntimeSources& sources) {
  // The process's policy is returned by reference and not owned here, so its pointer gets a
  // deleter that does nothing.
  const std::shared_ptr<const stt::SttSetupPolicy> policy =
      sources.policy ? sources.policy
                     : std::shared_ptr<const stt::SttSetupPolicy>(&stt::init_stt_setup_policy(),
                                                                  [](const stt::SttSetupPolicy*) {});
  const core::FolderProvider& folders = *sources.folders;
  std::shared_ptr<SpeechModelProbes> probes = sources.probes;

  stt::SpeechPathWiring wiring;
  wiring.folders = sources.folders;
  wiring.policy = policy;
  wiring.cloud.env = sources.env;
  // The probes are captured by value, so these functions keep them alive for as long as they exist
  // themselves.
  wiring.local_whisper_model_present = [probes] { return probes->local_whisper_model_present(); };
  wiring.local_whisper_decode_config = [probes](std::string_view language) {
    return probes->local_whisper_decode_config(language);
  };
  const stt::SpeechReadinessDeps readiness = stt::speech_readiness_deps(wiring);

  SttRuntimeInfo info;
  info.whisper_installed = readiness.local_whisper_model_present();
  // The && skips the decode settings when no model was found, so ready implies installed.
  info.whisper_ready = info.whisper_installed && stt::local_whisper_config_available(readiness);
  info.whisper_vad_installed = probes->silero_vad_installed();
  // Normalised against the same policy as the wiring; only the two preference fields below are
  // read from this copy.
  const core::DesktopPrefs prefs = stt::normalize_stt_prefs(core::load_prefs(folders), *policy);
  info.dictation_provider = stt::dictation_cloud_model_label(readiness);
  info.dictation_ready = stt::dictation_stt_ready(readiness);
  info.cloud_address_refusal = stt::cloud_address_refused(readiness);
  info.dictation_stt_pref = prefs.dictation_stt;
  // Depends on the policy's setup kind and not on the stored dictation choice: a setup that
  // requires local speech names the on-device provider, any other the cloud label.
  info.dictation_auto_provider = policy->setup_kind == stt::SttSetupKind::LocalRequired
                                     ? stt::meeting_local_asr_provider(folders)
                                     : std::string(stt::kCloudModelLabel);
  info.local_stt_model = prefs.local_stt_model;
  info.nemotron_installed = stt::selected_nemotron_installed(folders);
  return info;
}

}  // namespace hesk::account
