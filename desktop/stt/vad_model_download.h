#pragma once
// The background download of the voice-activity model that local dictation uses. The model
// store (with its download) belongs to meeting processing; the recording start spawns this task
// when a dictation starts on the local whisper path without the model. Local dictation runs
// without voice-activity detection until the model is in place, so nothing waits for the task.

#include <memory>

#include "support/base/result.h"
#include "support/runtime/executor.h"
#include "support/runtime/join_handle.h"

namespace hesk::stt {

class VadModelSource {
 public:
  virtual ~VadModelSource() = default;
  // Installs the model when it is missing; the error sentence says why it could not.
  virtual support::Result<void> ensure_silero_vad_model() = 0;
};

// Asks for the model; a failure is one WARN line, "[stt] Silero VAD download failed: {}".
void download_vad_model_task(VadModelSource& source);

// Runs the task on `executor`; the handle may be dropped (the task runs on), tests join it.
support::JoinHandle<void> spawn_download_vad_model(support::Executor& executor, std::shared_ptr<VadModelSource> source);

}  // namespace hesk::stt
