#include "desktop/app/dictation_wiring.h"

#include "core/paths/system_folder_provider.h"
#include "desktop/dictation/assistant_link.h"
#include "desktop/dictation/program_seams.h"
#include "desktop/stt/dictation_stt.h"
#include "desktop/stt/dictation_stt_wiring.h"
#include "desktop/stt/speech_readiness.h"

namespace hesk::app {

ProgramDictation program_dictation(const std::shared_ptr<StartupServices>& services,
                                   const std::shared_ptr<shell::TextInsertionState>& insertion,
                                   std::shared_ptr<support::WorkerPool> blocking_pool,
                                   std::shared_ptr<support::Clock> clock) {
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
  stt::DictationSttDeps deps = stt::dictation_stt_deps(wiring);
  stt::SpeechReadinessDeps label_deps;
  label_deps.cloud_whisper_selected = deps.cloud_whisper_selected;
  label_deps.nemotron_selected = deps.nemotron_selected;

  dictation::ProgramSpeechParts speech;
  speech.dispatcher = std::make_shared<stt::DictationSttDispatcher>(std::move(deps));
  speech.model_label = [label_deps] { return stt::dictation_cloud_model_label(label_deps); };
  speech.folders = folders;

  out.services = std::make_shared<dictation::DictationServices>();
  out.services->audio = services->platform.audio;
  out.services->accessibility = services->platform.accessibility;
  if (insertion) {
    out.services->uia = insertion->uia_worker;
    out.services->paster = insertion->paster;
  }
  out.services->speech = std::make_shared<dictation::ProgramSpeech>(std::move(speech));
  return out;
}

void wire_assistant_thread(dictation::DictationServices& services, std::shared_ptr<assistant::KeloState> kelo) {
  if (!services.assistant && kelo) services.assistant = std::make_shared<dictation::KeloActiveThread>(std::move(kelo));
}

}  // namespace hesk::app
