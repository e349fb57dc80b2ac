/*
 * Keeps what the dictation pipeline hands to its seams and answers with what a test prepared. One
 * mutex in each class guards its vectors, and the readers return copies, so a test can look while
 * the pipeline still calls from other threads. The scripted speech-to-text also runs a test's hook
 * in the middle of a call, and the long-dictation flags are atomics that change outside the mutex.
 */
#include "testing/dictation_harness/recording_seams.h"

#include "support/base/text.h"

namespace hesk::dictation::testing {

ScriptedSpeechToText::ScriptedSpeechToText(support::Result<DictationSttResult> answer) : answer_(std::move(answer)) {}

void ScriptedSpeechToText::answer(support::Result<DictationSttResult> answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<std::pair<std::string, std::string>> ScriptedSpeechToText::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ScriptedSpeechToText::on_call(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

support::Result<DictationSttResult> ScriptedSpeechToText::transcribe_dictation(const std::string& wav,
                                                                               const std::string& language, bool) {
  // The call is recorded before the hook runs, so the hook already finds it in calls(). The hook
  // is copied out and run with the mutex free, since answer(), calls() and on_call() lock the same
  // mutex and would deadlock.
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(wav, language);
    hook = hook_;
  }
  if (hook) hook();
  // Read after the hook, so an answer the hook sets is the one this same call returns.
  std::lock_guard lock(mutex_);
  return answer_;
}

DictationSttResult cloud_transcript(std::string text) {
  DictationSttResult result;
  result.meta.enriched_transcript = text;
  result.meta.confidence = 1.0;
  result.meta.mean_word_confidence = 1.0;
  // Counts from `text`, so it must stay ahead of the move into result.transcript.
  result.meta.word_count = support::count_words(text);
  result.meta.model = "deepinfra:openai/whisper-large-v3-turbo";
  result.meta.provider = "deepinfra";
  result.meta.path = "http_batch";
  result.meta.origin = backend_client::TranscriptOrigin::DictationHosted;
  result.transcript = std::move(text);
  return result;
}

std::vector<std::string> RecordingEditLearning::finalized() const {
  std::lock_guard lock(mutex_);
  return finalized_;
}

std::vector<StartedWatch> RecordingEditLearning::watches() const {
  std::lock_guard lock(mutex_);
  return watches_;
}

void RecordingEditLearning::finalize_edit_watch(const shell::AppHandle&, std::string_view reason) {
  std::lock_guard lock(mutex_);
  finalized_.emplace_back(reason);
}

EditWatchContext RecordingEditLearning::locate_previous_output(std::optional<std::uint32_t> target_pid,
                                                               std::optional<std::string> prior_text,
                                                               const std::string& output) {
  // Nothing is looked up: the arguments come straight back, so a test finds them again in
  // StartedWatch::context.
  return EditWatchContext{output, std::move(prior_text), target_pid};
}

void RecordingEditLearning::start_edit_watch(std::shared_ptr<backend_client::BackendState>, const shell::AppHandle&,
                                             std::optional<std::string> run_id, std::string recording_id,
                                             std::string output, support::SteadyTime, EditWatchContext context) {
  std::lock_guard lock(mutex_);
  watches_.push_back({std::move(run_id), std::move(recording_id), std::move(output), std::move(context)});
}

std::vector<std::string> FakeLongDictation::outcomes() const {
  std::lock_guard lock(mutex_);
  return outcomes_;
}

bool FakeLongDictation::release_lock() {
  // Two separate exchanges, because a short-circuiting `||` over them would leave lock_pending set
  // whenever is_locked was.
  const bool was_locked = is_locked.exchange(false);
  const bool was_pending = lock_pending.exchange(false);
  return was_locked || was_pending;
}

void FakeLongDictation::clear_finishing(const shell::AppHandle&, std::string_view outcome) {
  is_finishing = false;
  std::lock_guard lock(mutex_);
  outcomes_.emplace_back(outcome);
}

void FakeLongDictation::emit_locked(const shell::AppHandle& app) {
  // Flag and count change before the event goes out, so a listener that looks back already sees
  // both.
  is_locked = true;
  ++locked_events_;
  app.events().emit("long-dictation-locked", support::json::Value(support::json::Object{}));
}

}  // namespace hesk::dictation::testing
