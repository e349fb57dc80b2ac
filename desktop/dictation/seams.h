#pragma once
// The pipeline's neighbours that are built elsewhere, each a small interface the program fills
// in: speech-to-text of a finished take, the edit learning that watches the field after an
// insert, the assistant's active thread and the long-dictation lock of the record key. Tests
// use the recording fakes of testing/dictation_harness.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/transcript_meta.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::dictation {

// What speech-to-text gives for one take: the transcript (absent: no local transcript) and the
// metadata that goes with it to the backend.
struct DictationSttResult {
  std::optional<std::string> transcript;
  backend_client::TranscriptMeta meta;
};

class SpeechToText {
 public:
  virtual ~SpeechToText() = default;
  // Blocks until the take is transcribed; the error is a sentence for the user.
  virtual support::Result<DictationSttResult> transcribe_dictation(const std::string& wav, const std::string& language,
                                                                   bool meeting_chunk) = 0;
  // The same for a take whose audio for the cloud recogniser was conditioned while it recorded:
  // `conditioned` is what decoding and conditioning `wav` would give. A path that has no use for
  // it transcribes `wav` as above.
  virtual support::Result<DictationSttResult> transcribe_conditioned_dictation(const std::string& wav,
                                                                               std::span<const float> conditioned,
                                                                               const std::string& language,
                                                                               bool meeting_chunk) {
    (void)conditioned;
    return transcribe_dictation(wav, language, meeting_chunk);
  }
  // The label of the speech model dictation uses now, for the log.
  virtual std::string dictation_cloud_model_label() = 0;
  virtual bool silero_vad_installed() = 0;
  // Starts the voice-activity model download in the background; returns at once.
  virtual void download_dictation_silero_vad(const shell::AppHandle& app) = 0;
};

// Where the inserted output sits in the focused field, as the edit watch starts from it.
struct EditWatchContext {
  std::string post_paste_value;
  std::optional<std::string> prior_text;
  std::optional<std::uint32_t> target_pid;
  friend bool operator==(const EditWatchContext&, const EditWatchContext&) = default;
};

class EditLearning {
 public:
  virtual ~EditLearning() = default;
  // A new take begins: the running watcher, if any, reports what it saw and ends.
  virtual void finalize_edit_watch(const shell::AppHandle& app, std::string_view reason) = 0;
  virtual EditWatchContext locate_previous_output(std::optional<std::uint32_t> target_pid,
                                                  std::optional<std::string> prior_text, const std::string& output) = 0;
  virtual void start_edit_watch(std::shared_ptr<backend_client::BackendState> backend, const shell::AppHandle& app,
                                std::optional<std::string> run_id, std::string recording_id, std::string output,
                                support::SteadyTime pasted_at, EditWatchContext context) = 0;
};

class AssistantThread {
 public:
  virtual ~AssistantThread() = default;
  // The assistant conversation the next instruction joins; none for a new one.
  virtual std::optional<std::string> active_thread_id() = 0;
};

// The record key's long-dictation lock (key held with Space). The program registers none until
// the record key provides it; every call site treats a missing one as "not locked".
class LongDictation {
 public:
  virtual ~LongDictation() = default;
  // Clears `locked` and `lock_pending`; true when either was set.
  virtual bool release_lock() = 0;
  // Clears `lock_pending`; true when it was set.
  virtual bool take_lock_pending() = 0;
  virtual bool locked() const = 0;
  // A long take is being finished.
  virtual bool finishing() const = 0;
  // Clears the finishing flags at the end of a take, naming how it ended.
  virtual void clear_finishing(const shell::AppHandle& app, std::string_view outcome) = 0;
  // Locks the long dictation and tells the pages ("long-dictation-locked").
  virtual void emit_locked(const shell::AppHandle& app) = 0;
};

}  // namespace hesk::dictation
