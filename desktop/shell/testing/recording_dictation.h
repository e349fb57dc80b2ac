#pragma once
// Recording stand-ins for the dictation pipeline and meeting processing: each call is kept in
// order, and a test may give a call something to do to the shared state.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/meeting/meeting_seam.h"
#include "support/base/spawn_thread.h"
#include "support/time/clock.h"

namespace hesk::shell::testing {

class RecordingDictation final : public DictationPipeline {
 public:
  // "start cycle_gap=true", "finish", "mic_cleanup record_hotkey_release",
  // "saved_audio_retry source=explicit polish=absent", "retry_latest_failed".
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
  // Each of the three recording calls is noted on entry, then runs its `*_entered` hook, sleeps
  // its delay on the app's clock (so a test decides when it ends by moving the clock), then runs
  // its closing hook. A hook may change the shared state or panic.
  std::function<void(SharedApp&)> on_start_entered;
  support::Duration start_delay{0};
  // Runs inside start_recording, e.g. to move the phase to recording.
  std::function<void(SharedApp&)> on_start;
  support::Duration finish_delay{0};
  std::function<void(SharedApp&)> on_finish;
  support::Duration mic_cleanup_delay{0};
  std::function<void(SharedApp&)> on_mic_cleanup;

  void start_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app, bool cycle_gap) override {
    record(std::string("start cycle_gap=") + (cycle_gap ? "true" : "false"));
    if (on_start_entered) on_start_entered(*shared);
    if (start_delay > support::Duration::zero()) app.clock().sleep_for(start_delay);
    if (on_start) on_start(*shared);
  }
  void finish_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                        std::shared_ptr<backend_client::BackendState>) override {
    record("finish");
    if (finish_delay > support::Duration::zero()) app.clock().sleep_for(finish_delay);
    if (on_finish) on_finish(*shared);
  }
  void run_mic_cleanup(std::shared_ptr<SharedApp> shared, const AppHandle& app, std::string reason,
                       std::shared_ptr<backend_client::BackendState>) override {
    record("mic_cleanup " + reason);
    if (mic_cleanup_delay > support::Duration::zero()) app.clock().sleep_for(mic_cleanup_delay);
    if (on_mic_cleanup) on_mic_cleanup(*shared);
  }
  void run_saved_audio_retry(const AppHandle&, std::string, std::vector<std::uint8_t> wav, std::shared_ptr<SharedApp>,
                             std::shared_ptr<backend_client::BackendState>, std::optional<bool> message_polish,
                             std::string source) override {
    {
      std::lock_guard lock(mutex_);
      retried_.push_back(std::move(wav));
    }
    record("saved_audio_retry source=" + source +
           " polish=" + (message_polish ? (*message_polish ? "true" : "false") : "absent"));
  }
  void cache_failed_voice_action(const AppHandle&, FailedVoiceRun run) override {
    std::lock_guard lock(mutex_);
    failed_runs_.push_back(std::move(run));
  }
  void store_last_polish_action(const AppHandle&, PolishedSelection action) override {
    std::lock_guard lock(mutex_);
    polish_actions_.push_back(std::move(action));
  }
  void retry_latest_failed(const AppHandle&) override { record("retry_latest_failed"); }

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

  // --- the exit's calls ---
  // A meeting folder with its state as meeting processing would keep it on disk; the folders
  // themselves are real (under `meetings_root`), so that a removed one reads as gone.
  std::filesystem::path meetings_root;
  // What take_pending_meeting_ids gives: the id being processed, then the queued ones.
  std::optional<std::string> processing_id;
  std::vector<std::string> queued_ids;
  bool capture_active = false;
  // Processing goes on until this instant on `clock` (none: it has stopped; the far future: it
  // never stops).
  std::optional<support::SteadyTime> processing_until;
  std::shared_ptr<support::Clock> clock;
  // Written phases: folder → (phase, error).
  std::map<std::filesystem::path, std::pair<std::string, std::optional<std::string>>> states;

  // In order: "recover", "request_stop", "signal_shutdown", "capture_active", "stop_session", "take_ids",
  // "write {id}", "wait".
  std::vector<std::string> exit_calls() const {
    std::lock_guard lock(mutex_);
    return exit_calls_;
  }

  // The thread the live-meeting view's stop ran on.
  std::optional<std::thread::id> stop_thread;
  std::string stop_thread_name;
  // Waits (a real-time bound for calls made on threads of their own) until `call` was made.
  bool wait_for_call(const std::string& call, std::chrono::seconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return noted_.wait_for(
        lock, bound, [&] { return std::find(exit_calls_.begin(), exit_calls_.end(), call) != exit_calls_.end(); });
  }
  void recover_meetings_at_startup() override { note("recover"); }
  void handle_meeting_request_stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_thread = std::this_thread::get_id();
      stop_thread_name = support::current_thread_name();
    }
    note("request_stop");
  }
  void signal_job_worker_shutdown() override { note("signal_shutdown"); }
  bool meeting_capture_active() override {
    note("capture_active");
    return capture_active;
  }
  void stop_meeting_session() override { note("stop_session"); }
  std::vector<std::string> take_pending_meeting_ids() override {
    note("take_ids");
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    if (processing_id) ids.push_back(*processing_id);
    ids.insert(ids.end(), queued_ids.begin(), queued_ids.end());
    queued_ids.clear();
    return ids;
  }
  support::Result<std::filesystem::path> meeting_dir(const std::string& meeting_id) override {
    bool valid = !meeting_id.empty() && meeting_id.size() <= 128;
    for (char c : meeting_id) {
      valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
    }
    if (!valid) return std::unexpected(std::string("invalid meeting id"));
    return meetings_root / meeting_id;
  }
  std::optional<std::string> read_meeting_phase(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    auto found = states.find(folder);
    if (found == states.end()) return std::nullopt;
    return found->second.first;
  }
  support::Result<void> write_meeting_state(const std::filesystem::path& folder, const std::string& phase,
                                            std::optional<std::string> error) override {
    note("write " + folder.filename().string());
    std::lock_guard lock(mutex_);
    states[folder] = {phase, std::move(error)};
    return {};
  }
  bool wait_processing_stopped(support::SteadyTime until) override {
    note("wait");
    auto stopped = [this] { return !processing_until || clock->now() >= *processing_until; };
    if (stopped()) return true;
    clock->sleep_until(std::min(until, *processing_until));
    return stopped();
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    exit_calls_.push_back(std::move(call));
    noted_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable noted_;
  std::vector<std::optional<std::string>> keys_;
  std::vector<std::string> exit_calls_;
};

}  // namespace hesk::shell::testing
