#pragma once
// Recording stand-ins for the dictation pipeline and meeting processing: each call is kept in
// order, and a test may give a call something to do to the shared state.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/meeting_seam.h"

namespace hesk::shell::testing {

class RecordingDictation final : public DictationPipeline {
 public:
  // "start cycle_gap=true", "finish", "mic_cleanup record_hotkey_release".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Runs inside start_recording, e.g. to move the phase to recording.
  std::function<void(SharedApp&)> on_start;

  void start_recording(std::shared_ptr<SharedApp> shared, const AppHandle&, bool cycle_gap) override {
    record(std::string("start cycle_gap=") + (cycle_gap ? "true" : "false"));
    if (on_start) on_start(*shared);
  }
  void finish_recording(std::shared_ptr<SharedApp>, const AppHandle&,
                        std::shared_ptr<backend_client::BackendState>) override {
    record("finish");
  }
  void run_mic_cleanup(std::shared_ptr<SharedApp>, const AppHandle&, std::string reason,
                       std::shared_ptr<backend_client::BackendState>) override {
    record("mic_cleanup " + reason);
  }
  void cache_failed_voice_action(const AppHandle&, FailedVoiceRun run) override {
    std::lock_guard lock(mutex_);
    failed_runs_.push_back(std::move(run));
  }
  void store_last_polish_action(const AppHandle&, PolishedSelection action) override {
    std::lock_guard lock(mutex_);
    polish_actions_.push_back(std::move(action));
  }

  std::vector<FailedVoiceRun> failed_runs() const {
    std::lock_guard lock(mutex_);
    return failed_runs_;
  }
  std::vector<PolishedSelection> polish_actions() const {
    std::lock_guard lock(mutex_);
    return polish_actions_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<FailedVoiceRun> failed_runs_;
  std::vector<PolishedSelection> polish_actions_;
};

class RecordingMeetingProcessing final : public MeetingProcessing {
 public:
  // Every key set so far, in order; none for a clear.
  std::vector<std::optional<std::string>> groq_keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  void set_meeting_groq_key(std::optional<std::string> key) override {
    std::lock_guard lock(mutex_);
    keys_.push_back(std::move(key));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> keys_;
};

}  // namespace hesk::shell::testing
