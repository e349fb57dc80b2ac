#pragma once
// The meeting engine as the shell reaches it: the start-up recovery, the live view's stop, the
// Groq key and what the program's exit asks of capture and processing. The program registers one
// (as shell::MeetingProcessing and as itself); the session commands run through it too.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/engine/capture/session_commands.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/processing/speech_segment_detector.h"
#include "desktop/meeting/engine/processing/startup_recovery.h"
#include "desktop/shell/meeting/meeting_seam.h"
#include "support/time/clock.h"

namespace hesk::meeting {

struct MeetingProcessingServices {
  std::shared_ptr<MeetingEngineState> state;
  SessionCommandServices commands;
  RecoveryServices recovery;
  // What the live worker's decoders point at; kept alive here.
  std::shared_ptr<SpeechSegmentDetector> detector;
};

class EngineMeetingProcessing final : public shell::MeetingProcessing {
 public:
  explicit EngineMeetingProcessing(MeetingProcessingServices services) : services_(std::move(services)) {}

  MeetingEngineState& state() const { return *services_.state; }
  const SessionCommandServices& command_services() const { return services_.commands; }

  // The session commands' bodies.
  support::Result<MeetingEngineStatus> start_session(std::optional<std::string> meeting_id);
  MeetingEngineStatus stop_session();

  void set_meeting_groq_key(std::optional<std::string> key) override;
  void recover_meetings_at_startup() override;
  void handle_meeting_request_stop() override;
  void signal_job_worker_shutdown() override;
  bool meeting_capture_active() override;
  void stop_meeting_session() override;
  std::vector<std::string> take_pending_meeting_ids() override;
  support::Result<std::filesystem::path> meeting_dir(const std::string& meeting_id) override;
  std::optional<std::string> read_meeting_phase(const std::filesystem::path& folder) override;
  support::Result<void> write_meeting_state(const std::filesystem::path& folder, const std::string& phase,
                                            std::optional<std::string> error) override;
  // Also joins the live workers kept after a stop that have ended by `until`: stopped means no
  // job runs and no such worker is left.
  bool wait_processing_stopped(support::SteadyTime until) override;

 private:
  support::Clock& clock() const { return *services_.commands.session.clock; }

  MeetingProcessingServices services_;
};

}  // namespace hesk::meeting
