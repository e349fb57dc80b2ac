#pragma once
// A recording stand-in for the dictation pipeline's link: every call is kept in order as one
// line, the latest result as the pipeline would keep it, and a test may give the start and the
// stop something to do to the shared state (move the phase, as the real take would).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/assistant/dictation_link.h"

namespace hesk::assistant::testing {

class RecordingDictationLink final : public DictationLink {
 public:
  // "arm assistant_followup", "arm developer_problem", "begin", "finish",
  // "voice_status problem_solving transcript=<text|none> run=<id|none>", "pipeline_error <text>",
  // "latest <text>".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<std::string> latest_result() const {
    std::lock_guard lock(mutex_);
    return latest_;
  }

  std::function<void(shell::SharedApp&)> on_begin;
  std::function<void(shell::SharedApp&)> on_finish;

  void arm_next_take(ArmedTake take) override { record("arm " + std::string(armed_take_label(take))); }
  void begin_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle&) override {
    record("begin");
    if (on_begin) on_begin(*shared);
  }
  void finish_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle&,
                        std::shared_ptr<backend_client::BackendState>) override {
    record("finish");
    if (on_finish) on_finish(*shared);
  }
  void emit_voice_status(const shell::AppHandle&, std::string_view phase, const std::optional<std::string>& transcript,
                         const std::optional<std::string>& run_id) override {
    record("voice_status " + std::string(phase) + " transcript=" + transcript.value_or("none") +
           " run=" + run_id.value_or("none"));
  }
  void emit_pipeline_error(const shell::AppHandle&, std::string_view error) override {
    record("pipeline_error " + std::string(error));
  }
  void store_latest_result(const shell::AppHandle&, std::string text) override {
    record("latest " + text);
    std::lock_guard lock(mutex_);
    latest_ = std::move(text);
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> latest_;
};

}  // namespace hesk::assistant::testing
