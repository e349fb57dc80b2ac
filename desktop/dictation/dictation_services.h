#pragma once
// What the pipeline reaches outside the application handle: the microphone, the accessibility
// service and the paster, the process table, and the neighbours behind seams.h. The program
// builds one set and registers the pipeline over it; tests build theirs over fakes. Every member
// may be null: the step that needs it then behaves as when the thing is absent (no device, no
// foreground process, no transcript, no watch).

#include <memory>
#include <mutex>
#include <vector>

#include "desktop/dictation/seams.h"
#include "desktop/dictation/take_stream.h"
#include "paster/paster.h"
#include "paster/uia_worker.h"
#include "platform/accessibility/accessibility.h"
#include "platform/audio/input_device.h"
#include "recorder/console.h"
#include "support/process/processes.h"
#include "support/runtime/join_handle.h"

namespace hesk::dictation {

struct DictationServices {
  std::shared_ptr<platform::AudioHost> audio;
  std::shared_ptr<recorder::RecorderConsole> console = recorder::standard_console();
  // The foreground process and its wake-up.
  std::shared_ptr<platform::AccessibilityBackend> accessibility;
  // Reads of the focused field, one worker for the process.
  std::shared_ptr<paster::UiaWorker> uia;
  std::shared_ptr<paster::Paster> paster;
  std::shared_ptr<support::process::Processes> processes;
  std::shared_ptr<SpeechToText> speech;
  std::shared_ptr<EditLearning> edits;
  std::shared_ptr<AssistantThread> assistant;
  std::shared_ptr<LongDictation> long_dictation;
  // Where a take recording hands its stream to its stop.
  std::shared_ptr<TakeStreams> take_streams = std::make_shared<TakeStreams>();
};

// The finish tasks a stop has spawned and not yet seen end, so that a test (or the bench) can
// wait for a take to settle without watching the clock.
class PipelineTasks {
 public:
  void add(support::JoinHandle<void> task);
  // Joins every task added so far, including those added while waiting.
  void join_all();

 private:
  std::mutex mutex_;
  std::vector<support::JoinHandle<void>> tasks_;
};

}  // namespace hesk::dictation
