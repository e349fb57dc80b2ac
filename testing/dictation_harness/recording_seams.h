#pragma once
// Recording stand-ins for the pipeline's seams: each call is kept, and each answer is what the
// test set.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/dictation/seams.h"

namespace hesk::dictation::testing {

// Answers every take with the result the test set (a transcript by default).
class ScriptedSpeechToText final : public SpeechToText {
 public:
  explicit ScriptedSpeechToText(support::Result<DictationSttResult> answer);
  void answer(support::Result<DictationSttResult> answer);
  // Runs inside each call, before it answers: a test changes the world mid-take here.
  void on_call(std::function<void()> hook);
  // The WAV and language of each call, in order.
  std::vector<std::pair<std::string, std::string>> calls() const;

  support::Result<DictationSttResult> transcribe_dictation(const std::string& wav, const std::string& language,
                                                           bool meeting_chunk) override;
  std::string dictation_cloud_model_label() override { return "scripted"; }
  bool silero_vad_installed() override { return true; }
  void download_dictation_silero_vad(const shell::AppHandle&) override {}

 private:
  mutable std::mutex mutex_;
  support::Result<DictationSttResult> answer_;
  std::function<void()> hook_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// A transcript with the metadata of a cloud transcription.
DictationSttResult cloud_transcript(std::string text);

struct StartedWatch {
  std::optional<std::string> run_id;
  std::string recording_id;
  std::string output;
  EditWatchContext context;
};

class RecordingEditLearning final : public EditLearning {
 public:
  std::vector<std::string> finalized() const;
  std::vector<StartedWatch> watches() const;

  void finalize_edit_watch(const shell::AppHandle& app, std::string_view reason) override;
  EditWatchContext locate_previous_output(std::optional<std::uint32_t> target_pid,
                                          std::optional<std::string> prior_text, const std::string& output) override;
  void start_edit_watch(std::shared_ptr<backend_client::BackendState> backend, const shell::AppHandle& app,
                        std::optional<std::string> run_id, std::string recording_id, std::string output,
                        support::SteadyTime pasted_at, EditWatchContext context) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> finalized_;
  std::vector<StartedWatch> watches_;
};

class FixedAssistantThread final : public AssistantThread {
 public:
  std::optional<std::string> thread;
  std::optional<std::string> active_thread_id() override { return thread; }
};

// The long-dictation flags as plain values; each finishing clear is kept with its outcome.
class FakeLongDictation final : public LongDictation {
 public:
  std::atomic<bool> is_locked{false};
  std::atomic<bool> lock_pending{false};
  std::atomic<bool> is_finishing{false};
  std::vector<std::string> outcomes() const;
  int locked_events() const { return locked_events_.load(); }

  bool release_lock() override;
  bool take_lock_pending() override { return lock_pending.exchange(false); }
  bool locked() const override { return is_locked.load(); }
  bool finishing() const override { return is_finishing.load(); }
  void clear_finishing(const shell::AppHandle& app, std::string_view outcome) override;
  void emit_locked(const shell::AppHandle& app) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> outcomes_;
  std::atomic<int> locked_events_{0};
};

}  // namespace hesk::dictation::testing
