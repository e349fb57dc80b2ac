#pragma once
// Recording stand-ins for the dictation pipeline and meeting processing: each call is kept in
// order, and a test may give a call something to do to the shared state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // "start cycle_gap=true", "finish", "mic_cleanup record_hotkey_release",
  // "saved_audio_retry source=explicit polish=absent".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The WAV bytes of each saved-audio retry, in order.
  std::vector<std::vector<std::uint8_t>> retried_audio() const {
    std::lock_guard lock(mutex_);
    return retried_;
  }
  // Waits, at most `bound` of real time, until `count` calls have come: retries arrive on a task.
  // A bound on a real event, never a pause.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return calls_.size() >= count; });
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
  void run_saved_audio_retry(const AppHandle&, std::vector<std::uint8_t> wav, std::shared_ptr<SharedApp>,
                             std::shared_ptr<backend_client::BackendState>, std::optional<bool> message_polish,
                             std::string source) override {
    {
      std::lock_guard lock(mutex_);
      retried_.push_back(std::move(wav));
    }
    record("saved_audio_retry source=" + source +
           " polish=" + (message_polish ? (*message_polish ? "true" : "false") : "absent"));
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    arrived_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> calls_;
  std::vector<std::vector<std::uint8_t>> retried_;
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
