#pragma once
// What the dictation pipeline reaches in the running program: the connected microphone and
// accessibility layers, the text insertion, and speech-to-text through the dictation dispatcher
// over the speech policy, the preferences, the cloud client and the Nemotron models (one cache,
// shared with the model commands, so that a removal or a new download empties the cache the
// dictation uses).

#include <functional>
#include <memory>

#include "desktop/app/program_local_asr.h"
#include "desktop/app/startup.h"
#include "desktop/assistant/kelo_state.h"
#include "desktop/dictation/dictation_services.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/shell/tray/tray_polish.h"
#include "desktop/stt/local_asr_router.h"
#include "desktop/stt/nemotron_transcription.h"
#include "desktop/stt/speech_readiness.h"
#include "desktop/vocabulary/edit_gate.h"
#include "desktop/vocabulary/edit_watch_reads.h"
#include "paster/focused_value_reader.h"
#include "platform/accessibility/accessibility.h"
#include "support/runtime/worker_pool.h"

namespace hesk::app {

struct ProgramDictation {
  std::shared_ptr<dictation::DictationServices> services;
  std::shared_ptr<stt::NemotronModels> nemotron;
  // Prepares the selected dictation path over the same router, worker slot and model cache the
  // dictation uses. Null without connected parts. Blocking: callers run it on a thread of theirs.
  std::shared_ptr<stt::SpeechPrewarm> prewarm;
};

// `services` null (a build without connected parts): nothing but the Nemotron cache. Whether a
// whisper model is installed and why no meeting engine can run come from meeting processing's
// searches over `meeting_models` (by default the running system's); `local_parts` makes the
// on-device engines (by default the running program's).
ProgramDictation program_dictation(const std::shared_ptr<StartupServices>& services,
                                   const std::shared_ptr<shell::TextInsertionState>& insertion,
                                   std::shared_ptr<support::WorkerPool> blocking_pool,
                                   std::shared_ptr<support::Clock> clock,
                                   const meeting::MeetingAsrSources& meeting_models = {},
                                   LocalAsrParts local_parts = {});

// What the on-device router takes from meeting processing: its test for text that is no real
// speech, and the whisper decode settings found over `meeting_models`.
stt::LocalAsrRouterDeps program_local_asr_router_deps(const meeting::MeetingAsrSources& meeting_models,
                                                      std::shared_ptr<support::Clock> clock);

// The pipeline reads the assistant's active thread from `kelo`, the registered KeloState, for
// the instruction a follow-up take stages; set only where `services` has no thread of its own.
void wire_assistant_thread(dictation::DictationServices& services, std::shared_ptr<assistant::KeloState> kelo);

// The pipeline's edit learning: the pasted text located through `field` (the accessibility
// worker) once the typing has arrived there (waiting on `clock`), one watcher at a time
// registered in EditWatcherState, reads made by `make_reads` (null: the program's blocking reads
// of `field` and of the foreground process of `accessibility`), and meaningful edits handed to
// `classification` (null: they end at the gate).
using EditWatchReadsFactory = std::function<std::shared_ptr<vocabulary::EditWatchReads>(const shell::AppHandle&)>;
std::shared_ptr<dictation::EditLearning> program_edit_learning(
    std::shared_ptr<paster::FocusedValueReader> field, std::shared_ptr<platform::AccessibilityBackend> accessibility,
    std::shared_ptr<support::Clock> clock, EditWatchReadsFactory make_reads = nullptr,
    std::shared_ptr<vocabulary::EditClassification> classification = nullptr);

}  // namespace hesk::app
