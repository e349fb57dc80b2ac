/*
 * Answers which speech route dictation would take, whether that route can run now and what to call
 * it, and warms the same route before use. The queries and the prewarm ask in one order, cloud
 * first, then Nemotron, then on-device whisper, so they agree while the selection stays put.
 * Outside state comes in through the callables of the deps structs, and their answers are not kept
 * between calls.
 */
#include "desktop/stt/speech_readiness.h"

#include "desktop/stt/log_targets.h"

#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::stt {

namespace {

constexpr std::string_view kNemotronTarget = "hesk_desktop::nemotron";
constexpr std::string_view kRouterTarget = "hesk_desktop::asr::router";

}  // namespace

bool local_whisper_config_available(const SpeechReadinessDeps& deps) {
  return deps.local_whisper_decode_config("hi").has_value();
}

std::optional<std::string> cloud_address_refused(const SpeechReadinessDeps& deps) {
  // The selection is tested first, so a refused address does not matter while a local route is
  // selected.
  if (!deps.cloud_address_refusal || !deps.cloud_whisper_selected()) return std::nullopt;
  return deps.cloud_address_refusal();
}

bool dictation_stt_ready(const SpeechReadinessDeps& deps) {
  // The first selected route gives the whole answer. Cloud without a key is not ready even when a
  // local model is installed.
  if (deps.cloud_whisper_selected()) return deps.cloud_key_present() && !cloud_address_refused(deps);
  if (deps.nemotron_selected()) return deps.selected_nemotron_installed();
  if (deps.local_whisper_model_present()) return local_whisper_config_available(deps);
  return false;
}

std::string dictation_cloud_model_label(const SpeechReadinessDeps& deps) {
  if (deps.cloud_whisper_selected()) return std::string(kCloudModelLabel);
  return std::string(deps.nemotron_selected() ? kOnDeviceNemotronLabel : kOnDeviceWhisperLabel);
}

bool whisper_prewarm_enabled(const support::Env& env) {
  std::optional<std::string> value = env.get(kPrewarmVariable);
  if (!value) return true;
  const std::string word = support::to_ascii_lower(support::trim(*value));
  // " OFF " trims and lowers to "off" and disables the prewarm, while "disabled" matches none of
  // the words and leaves it on.
  return !(word == "0" || word == "false" || word == "no" || word == "off");
}

void SpeechPrewarm::prewarm_dictation_asr() {
  const SpeechReadinessDeps& ready = deps_.readiness;
  if (ready.cloud_whisper_selected()) {
    auto client = deps_.cloud_client();
    if (!client) {
      support::log::error(kProviderTarget, "[dictation_stt] DeepInfra Whisper provider NOT ready: " + client.error());
    } else {
      support::log::info(kProviderTarget, "[dictation_stt] DeepInfra Whisper provider ready",
                         {{"model", std::string(asr_cloud::kDeepInfraModel)}, {"transport", "http-batch"}});
    }
    return;
  }
  if (ready.nemotron_selected()) {
    std::optional<NemotronVariant> variant = deps_.selected_nemotron_variant();
    // The variant is read separately from the selection above, so it can be empty by now and must
    // be tested before it is dereferenced.
    if (!variant || !deps_.nemotron_model_installed(*variant)) return;
    if (auto loaded = deps_.load_nemotron_model(*variant); !loaded) {
      support::log::warn(kNemotronTarget, "[nemotron] prewarm failed", {{"error", loaded.error()}});
    }
    return;
  }
  prewarm_whisper();
}

void SpeechPrewarm::prewarm_whisper() {
  if (!whisper_prewarm_enabled(deps_.env ? *deps_.env : support::Env::process())) return;
  // Overlapping prewarms wait here until the one start-up has finished, so none goes on with it
  // half done.
  std::call_once(local_asr_started_, [&] { deps_.start_local_asr(); });
  // Without AVX2 the start-up above has already said why nothing runs on the device.
  if (!deps_.has_avx2()) return;
  auto config = deps_.readiness.local_whisper_decode_config("hinglish");
  if (!config) {
    support::log::warn(kRouterTarget, "[asr] prewarm skipped: config unresolved", {{"error", config.error()}});
    return;
  }
  // The in-process engine is the fallback, queued only when no GPU worker took the model.
  if (deps_.prewarm_gpu_worker(*config)) return;
  deps_.prewarm_inproc(*config);
}

}  // namespace hesk::stt
