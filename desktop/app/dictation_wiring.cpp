/*
 * Assembles dictation from the services start-up connected: speech recognition, prewarming, text
 * insertion and learning from the user's edits. program_dictation() builds one set of speech
 * models and one local recogniser, then shares them between the transcription wiring and the
 * prewarm path. ProgramEditLearning adapts the vocabulary functions to the interface dictation
 * calls, first locating pasted text and later watching it for edits. Parts whose inputs are
 * missing are left null, so callers must check what they receive. wire_assistant_thread() can add
 * the assistant link afterwards.
 */
#include "desktop/app/dictation_wiring.h"

#include "desktop/app/program_local_asr.h"

#include "core/paths/system_folder_provider.h"
#include "desktop/dictation/assistant_link.h"
#include "desktop/dictation/program_seams.h"
#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/models/local_whisper_decode.h"
#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/engine/processing/degenerate_text.h"
#include "desktop/shell/state/edit_watcher_state.h"
#include "desktop/stt/dictation_stt_wiring.h"
#include "desktop/vocabulary/classification.h"
#include "desktop/vocabulary/edit_matching.h"
#include "desktop/vocabulary/edit_watcher.h"

namespace hesk::app {
namespace {

// The pipeline hands the located field back unchanged when it starts the watch; the span is
// found again from the same texts, which gives the same span.
class ProgramEditLearning final : public dictation::EditLearning {
 public:
  // `accessibility` is used only to build the default reads below; when the caller supplies
  // make_reads it is dropped.
  ProgramEditLearning(std::shared_ptr<paster::FocusedValueReader> field,
                      std::shared_ptr<platform::AccessibilityBackend> accessibility,
                      std::shared_ptr<support::Clock> clock, EditWatchReadsFactory make_reads,
                      std::shared_ptr<vocabulary::EditClassification> classification)
      : field_(std::move(field)),
        clock_(std::move(clock)),
        make_reads_(std::move(make_reads)),
        classification_(std::move(classification)) {
    if (!make_reads_) {
      // Captures the member field_, because the parameter `field` was already moved from in the
      // initialiser list. It does not capture `this`, so copies handed to running watches stay
      // valid after this object is gone.
      make_reads_ = [field = field_, accessibility = std::move(accessibility)](const shell::AppHandle& app) {
        std::function<std::optional<std::uint32_t>()> foreground;
        // Without an accessibility backend `foreground` stays an empty function, and the reads are
        // built with that.
        if (accessibility) foreground = [accessibility] { return accessibility->foreground_process_id(); };
        return std::make_shared<vocabulary::BlockingEditWatchReads>(app, field, std::move(foreground));
      };
    }
  }

  void finalize_edit_watch(const shell::AppHandle& app, std::string_view reason) override {
    shell::finalize_edit_watch(app, reason);
  }

  dictation::EditWatchContext locate_previous_output(std::optional<std::uint32_t> target_pid,
                                                     std::optional<std::string> prior_text,
                                                     const std::string& output) override {
    // With no field reader there is nothing to search: the field text is empty, while the prior
    // text and the process id pass through unchanged.
    if (!field_) return dictation::EditWatchContext{std::string(), std::move(prior_text), target_pid};
    auto located = vocabulary::locate_previous_output(*field_, *clock_, target_pid, std::move(prior_text), output);
    return dictation::EditWatchContext{std::move(located.field_text), std::move(located.before_text), target_pid};
  }

  void start_edit_watch(std::shared_ptr<backend_client::BackendState> backend, const shell::AppHandle& app,
                        std::optional<std::string> run_id, std::string recording_id, std::string output,
                        support::SteadyTime pasted_at, dictation::EditWatchContext context) override {
    vocabulary::EditWatchBaseline baseline;
    // Must come first: the span is computed from the prior text, the pasted value and the output,
    // and all three are moved away below.
    baseline.owned_span = vocabulary::find_output_span(context.prior_text, context.post_paste_value, output);
    baseline.field_text = std::move(context.post_paste_value);
    baseline.before_text = std::move(context.prior_text);
    baseline.target_pid = context.target_pid;
    // The reads factory and the classifier are copied, not moved, so this object can start further
    // watches with the same ones.
    vocabulary::start_edit_watch(std::move(backend), app, std::move(run_id), std::move(recording_id), std::move(output),
                                 pasted_at, std::move(baseline),
                                 vocabulary::EditWatchDeps{make_reads_, classification_});
  }

 private:
  std::shared_ptr<paster::FocusedValueReader> field_;
  std::shared_ptr<support::Clock> clock_;
  EditWatchReadsFactory make_reads_;
  std::shared_ptr<vocabulary::EditClassification> classification_;
};

}  // namespace

stt::LocalAsrRouterDeps program_local_asr_router_deps(const meeting::MeetingAsrSources& meeting_models,
                                                      std::shared_ptr<support::Clock> clock) {
  stt::LocalAsrRouterDeps deps;
  // Asked of the processor at run time, so one build can run on machines with and without AVX2.
  deps.has_avx2 = [] { return __builtin_cpu_supports("avx2") != 0; };
  // Holds its own copy of the model sources, so the caller's reference need not outlive the
  // returned deps. The configuration is worked out on each call for the language asked for, and a
  // failure there is passed back to the caller.
  deps.decode_config =
      [meeting_models](std::string_view language) -> support::Result<asr_core::DictationLocalAsrConfig> {
    TRY_ASSIGN(meeting::LocalWhisperDecodeConfig config,
               meeting::local_whisper_decode_config(meeting_models, language));
    return meeting::dictation_local_asr_config(std::move(config));
  };
  deps.is_degenerate_transcript = [](std::string_view transcript) {
    return meeting::is_degenerate_transcript(transcript);
  };
  deps.clock = std::move(clock);
  return deps;
}

std::shared_ptr<dictation::EditLearning> program_edit_learning(
    std::shared_ptr<paster::FocusedValueReader> field, std::shared_ptr<platform::AccessibilityBackend> accessibility,
    std::shared_ptr<support::Clock> clock, EditWatchReadsFactory make_reads,
    std::shared_ptr<vocabulary::EditClassification> classification) {
  return std::make_shared<ProgramEditLearning>(std::move(field), std::move(accessibility), std::move(clock),
                                               std::move(make_reads), std::move(classification));
}

// Without services only `nemotron` is filled in; `prewarm` and `services` stay null. Both folder
// users below receive the same non-owning pointer.
ProgramDictation program_dictation(const std::shared_ptr<StartupServices>& services,
                                   const std::shared_ptr<shell::TextInsertionState>& insertion,
                                   std::shared_ptr<support::WorkerPool> blocking_pool,
                                   std::shared_ptr<support::Clock> clock,
                                   const meeting::MeetingAsrSources& meeting_models, LocalAsrParts local_parts) {
  // The provider lives for the whole process; the pointer does not own it.
  std::shared_ptr<const core::FolderProvider> folders(&core::system_folder_provider(),
                                                      [](const core::FolderProvider*) {});
  ProgramDictation out;
  stt::NemotronServices nemotron;
  nemotron.folders = folders;
  nemotron.engine = stt::engine_nemotron_engine();
  out.nemotron = std::make_shared<stt::NemotronModels>(std::move(nemotron));
  if (!services) return out;

  stt::DictationSttWiring wiring;
  wiring.folders = folders;
  wiring.clock = clock;
  wiring.blocking_pool = std::move(blocking_pool);
  wiring.cloud = services->cloud_speech;
  wiring.nemotron = out.nemotron;
  // Evaluated at each call and not once here, so the answer follows the model files as they are at
  // that moment. The captured copy of the sources keeps it independent of the caller.
  wiring.local_whisper_model_present = [meeting_models] {
    return meeting::resolve_whisper_model_path(meeting_models).has_value();
  };
  wiring.meeting_asr_unavailable_reason = [meeting_models] {
    return meeting::meeting_asr_unavailable_reason(meeting_models);
  };
  stt::LocalAsrRouterDeps router_deps = program_local_asr_router_deps(meeting_models, clock);
  stt::SpeechPathWiring path;
  path.folders = folders;
  path.cloud = services->cloud_speech;
  path.nemotron = out.nemotron;
  path.local_whisper_model_present = wiring.local_whisper_model_present;
  // Copied before router_deps is moved into the recogniser on the next line, so prewarming and
  // transcription use the same decode configuration.
  path.local_whisper_decode_config = router_deps.decode_config;
  auto local_asr = std::make_shared<ProgramLocalAsr>(std::move(router_deps), std::move(local_parts));
  // Shares ownership of the recogniser, which therefore lives as long as this wiring or any copy
  // of it.
  wiring.route_local_asr = [local_asr](std::string_view wav, std::string_view language) {
    return local_asr->route_local_asr(wav, language);
  };
  // Has to precede speech_prewarm_deps(), which takes its dependencies from `path` and would
  // otherwise see it without the local recogniser's hooks.
  wire_local_asr_hooks(path, local_asr);
  out.prewarm = std::make_shared<stt::SpeechPrewarm>(stt::speech_prewarm_deps(path));
  out.services = std::make_shared<dictation::DictationServices>();
  out.services->audio = services->platform.audio;
  out.services->accessibility = services->platform.accessibility;
  // Without insertion state `uia`, `paster` and `edits` are left unset, while speech is still
  // wired. The same uia_worker also serves as the field reader for edit learning, and the null
  // factory selects that class's default reads.
  if (insertion) {
    out.services->uia = insertion->uia_worker;
    out.services->paster = insertion->paster;
    out.services->edits = program_edit_learning(insertion->uia_worker, services->platform.accessibility, clock, nullptr,
                                                std::make_shared<vocabulary::BackendEditClassification>());
  }
  // Called last, once every member of `wiring` set in this function is in place.
  out.services->speech = dictation::program_speech(wiring);
  return out;
}

// Fills the slot only when it is empty, so a repeated call keeps the first link, and a null `kelo`
// changes nothing.
void wire_assistant_thread(dictation::DictationServices& services, std::shared_ptr<assistant::KeloState> kelo) {
  if (!services.assistant && kelo) services.assistant = std::make_shared<dictation::KeloActiveThread>(std::move(kelo));
}

}  // namespace hesk::app
