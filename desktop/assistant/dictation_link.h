#pragma once
// What the assistant and the developer problem mode need of the dictation pipeline, which sits
// above this module and links it: marking the next take as theirs, starting and stopping a take,
// the pipeline's two status events and the stored latest output. The pipeline registers one
// implementation as the managed state DictationLink at start-up; tests use
// testing/recording_dictation_link.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::assistant {

// The kind of take the next recording start makes.
enum class ArmedTake : std::uint8_t {
  // An assistant instruction that continues the current conversation: the assistant mark and
  // the follow-up mark set, the new-chat mark cleared.
  assistant_followup,
  // A spoken developer problem report.
  developer_problem,
};

std::string_view armed_take_label(ArmedTake take);

class DictationLink {
 public:
  virtual ~DictationLink() = default;
  // Marks the next take; the recording start consumes the mark.
  virtual void arm_next_take(ArmedTake take) = 0;
  // Starts a take as the record key does (the cycle-gap guard on); reports its own failures.
  virtual void begin_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app) = 0;
  // Stops the take and runs the finish pipeline; reports its own failures.
  virtual void finish_recording(std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app,
                                std::shared_ptr<backend_client::BackendState> backend) = 0;
  // "voice-status" with the phase, the transcript and the run id.
  virtual void emit_voice_status(const shell::AppHandle& app, std::string_view phase,
                                 const std::optional<std::string>& transcript,
                                 const std::optional<std::string>& run_id) = 0;
  // The pipeline's "voice-error" for an error text, with its log line.
  virtual void emit_pipeline_error(const shell::AppHandle& app, std::string_view error) = 0;
  // Keeps `text` as the latest output, which paste-latest and the paste shortcut insert.
  virtual void store_latest_result(const shell::AppHandle& app, std::string text) = 0;
};

inline std::string_view armed_take_label(ArmedTake take) {
  switch (take) {
    case ArmedTake::assistant_followup: return "assistant_followup";
    case ArmedTake::developer_problem: return "developer_problem";
  }
  return "unknown";
}

}  // namespace hesk::assistant
