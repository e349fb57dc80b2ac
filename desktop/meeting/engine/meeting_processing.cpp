/*
 * Forwards each call to a free function of the engine, adding the shared state, its job queue or
 * the services this object holds. It makes no decisions of its own except when waiting for
 * processing to stop, where two waits are combined into one answer. Many methods share their name
 * with the function they call, so the `meeting::` prefix is needed: without it, lookup would find
 * the method itself.
 */
#include "desktop/meeting/engine/meeting_processing.h"

#include <utility>

#include "desktop/meeting/engine/capture/live_worker_stop.h"
#include "desktop/meeting/engine/capture/session_stop.h"
#include "desktop/meeting/engine/models/groq_key_slot.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/processing_state.h"

namespace hesk::meeting {

support::Result<MeetingEngineStatus> EngineMeetingProcessing::start_session(std::optional<std::string> meeting_id) {
  return meeting_engine_start_session(state(), services_.commands, std::move(meeting_id));
}

MeetingEngineStatus EngineMeetingProcessing::stop_session() {
  return meeting_engine_stop_session(state(), services_.commands);
}

void EngineMeetingProcessing::set_meeting_groq_key(std::optional<std::string> key) {
  // The view points into `key`, which lives until this call returns. No key is passed on as none,
  // not as an empty string.
  meeting::set_meeting_groq_key(key ? std::optional<std::string_view>(*key) : std::nullopt);
}

void EngineMeetingProcessing::recover_meetings_at_startup() {
  meeting::recover_meetings_at_startup(state(), services_.recovery);
}

void EngineMeetingProcessing::handle_meeting_request_stop() { meeting_request_stop(state(), services_.commands); }

void EngineMeetingProcessing::signal_job_worker_shutdown() { meeting::signal_job_worker_shutdown(*state().job_queue); }

// Reads the atomic flag without taking the session lock, so the answer may be outdated as soon as
// it is returned.
bool EngineMeetingProcessing::meeting_capture_active() { return state().active->load(); }

void EngineMeetingProcessing::stop_meeting_session() {
  (void)meeting::stop_meeting_session(state(), services_.commands.session);
}

std::vector<std::string> EngineMeetingProcessing::take_pending_meeting_ids() {
  return meeting::take_pending_meeting_ids(*state().job_queue);
}

support::Result<std::filesystem::path> EngineMeetingProcessing::meeting_dir(const std::string& meeting_id) {
  return meeting::meeting_dir(*services_.commands.session.folders, meeting_id);
}

std::optional<std::string> EngineMeetingProcessing::read_meeting_phase(const std::filesystem::path& folder) {
  return meeting::read_meeting_phase(folder);
}

support::Result<void> EngineMeetingProcessing::write_meeting_state(const std::filesystem::path& folder,
                                                                   const std::string& phase,
                                                                   std::optional<std::string> error) {
  return meeting::write_meeting_state(folder, phase, std::move(error), clock());
}

bool EngineMeetingProcessing::wait_processing_stopped(support::SteadyTime until) {
  // Both waits share one deadline, not a span each, so time spent on the live workers is taken
  // from the wait for the job queue.
  const std::size_t lingering = join_lingering_live_workers(*state().job_queue, until);
  // Stored before the two results are combined, so this wait runs even when live workers are still
  // lingering.
  const bool stopped = meeting::wait_processing_stopped(*state().job_queue, clock(), until);
  return stopped && lingering == 0;
}

}  // namespace hesk::meeting
