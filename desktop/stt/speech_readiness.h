#pragma once
// Whether the dictation speech path the preferences select can run now, how the status displays
// name it, and the prewarm that loads its model (or makes its cloud client) before the first
// dictation needs it. The queries never fail and change nothing; the prewarm reports problems
// only in the log, since the dictation that follows loads or checks what it needs itself.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "asr-cloud/deepinfra.h"
#include "asr-core/local_asr_config.h"
#include "desktop/stt/local_models.h"
#include "support/base/env.h"
#include "support/base/result.h"

namespace hesk::stt {

inline constexpr std::string_view kPrewarmVariable = "TOLVANE_DICTATION_ASR_PREWARM";
inline constexpr std::string_view kCloudModelLabel = "deepinfra/whisper-large-v3-turbo";

// Each read at the moment of the question.
struct SpeechReadinessDeps {
  std::function<bool()> cloud_whisper_selected;
  // A cloud transcription key is configured.
  std::function<bool()> cloud_key_present;
  // Why the installation's cloud speech address is refused (plain http:// off this machine), or
  // none: a refused address can take no dictation, whatever the key. Empty: never refused.
  std::function<std::optional<std::string>()> cloud_address_refusal;
  std::function<bool()> nemotron_selected;
  std::function<bool()> selected_nemotron_installed;
  // A whisper model file for local dictation is found.
  std::function<bool()> local_whisper_model_present;
  // The local whisper decode settings for an output language; an error when they cannot be built.
  std::function<support::Result<asr_core::DictationLocalAsrConfig>(std::string_view language)>
      local_whisper_decode_config;
};

bool dictation_stt_ready(const SpeechReadinessDeps& deps);
// The cloud path's refused address sentence while the cloud path is selected; none otherwise.
std::optional<std::string> cloud_address_refused(const SpeechReadinessDeps& deps);
bool local_whisper_config_available(const SpeechReadinessDeps& deps);
std::string dictation_cloud_model_label(const SpeechReadinessDeps& deps);

// The environment switch: "0", "false", "no" or "off" (trimmed, any case) turn the on-device
// whisper prewarm off; anything else, or unset, leaves it on.
bool whisper_prewarm_enabled(const support::Env& env);

struct SpeechPrewarmDeps {
  SpeechReadinessDeps readiness;
  std::shared_ptr<const support::Env> env;
  std::function<asr_cloud::ClientResult()> cloud_client;
  std::function<std::optional<NemotronVariant>()> selected_nemotron_variant;
  std::function<bool(NemotronVariant)> nemotron_model_installed;
  // Loads the variant into the process's model cache; the handle is not kept here.
  std::function<support::Result<void>(NemotronVariant)> load_nemotron_model;
  // Creates the on-device router's shared state (the engine thread and the GPU worker slot).
  std::function<void()> start_local_asr;
  std::function<bool()> has_avx2;
  // True when a running GPU worker took the prewarm (it logs its own outcome); false: none did.
  std::function<bool(const asr_core::DictationLocalAsrConfig&)> prewarm_gpu_worker;
  // Queues a prewarm for the in-process engine thread; a thread that has ended ignores it.
  std::function<void(const asr_core::DictationLocalAsrConfig&)> prewarm_inproc;
};

class SpeechPrewarm {
 public:
  explicit SpeechPrewarm(SpeechPrewarmDeps deps) : deps_(std::move(deps)) {}

  // Blocks while a model loads or the GPU worker acknowledges (up to its own bound); callers run
  // it on their own thread. Several may run at once.
  void prewarm_dictation_asr();

 private:
  void prewarm_whisper();

  SpeechPrewarmDeps deps_;
  std::once_flag local_asr_started_;
};

}  // namespace hesk::stt
