/*
 * Carries the process from the end of its event loop to its own end. The meetings are settled
 * first, then the backend handle is released, the pid files are removed, and the process is
 * re-executed or ended. Meeting jobs still pending are taken over and their folders marked as
 * interrupted, which is what the next start resumes from. A restart that fails falls through to
 * the ordinary end.
 */
#include "desktop/shell/events/shutdown.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/paths/system_folder_provider.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/backend/backend_pid_files.h"
#include "desktop/shell/logging/log_targets.h"
#include "desktop/shell/meeting/meeting_seam.h"
#include "support/fs/temporary_folders.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

constexpr std::string_view kMeetingLogTarget = "hesk_desktop::meeting_engine";
constexpr std::string_view kGuardLogTarget = "hesk_desktop::backend_guard";

// Puts an unfinished meeting back to "transcribing" with the interrupted text. A meeting without a
// phase is marked too, while one that has reached a terminal phase keeps its state.
void mark_interrupted(MeetingProcessing& meetings, const std::string& id) {
  auto folder = meetings.meeting_dir(id);
  if (!folder) return;
  std::error_code error;
  if (!std::filesystem::is_directory(*folder, error)) return;  // removed since it was queued
  std::optional<std::string> phase = meetings.read_meeting_phase(*folder);
  if (phase && is_terminal_meeting_phase(*phase)) return;
  (void)meetings.write_meeting_state(*folder, "transcribing", std::string(kMeetingInterruptedText));
}

// Waits in slices until processing stops or the time is up. 40 ms before the end, the slice is cut
// to those 40 ms. Once the end is reached there is one last look without waiting, so processing
// that stopped during the final slice is not reported as timed out.
void wait_for_processing(MeetingProcessing& meetings, support::Clock& clock) {
  const support::SteadyTime end = clock.now() + kShutdownProcessingWait;
  for (;;) {
    const support::SteadyTime now = clock.now();
    const bool out_of_time = now >= end;
    // Past the end this only looks, without waiting.
    const support::SteadyTime until = out_of_time ? now : std::min(end, now + kShutdownWaitSlice);
    if (meetings.wait_processing_stopped(until)) return;
    if (out_of_time) {
      support::log::warn(kMeetingLogTarget,
                         "[meeting_engine] shutdown timed out waiting for active processing to stop; startup "
                         "recovery will resume it");
      return;
    }
  }
}

void stop_backend(const AppHandle& app) {
  auto handles = app.try_state<backend_client::BackendHandleState>();
  if (!handles) return;
  std::optional<backend_client::BackendHandle> taken;
  {
    auto guard = handles->handle.lock();
    // With a poisoned lock the handle stays where it is and the exit goes on.
    if (guard.poisoned()) return;
    taken = std::exchange(*guard, std::nullopt);
  }
  // Released outside the lock: stopping the child may take seconds.
  taken.reset();
}

void remove_pid_files(const core::FolderProvider& folders) {
  for (const std::filesystem::path& path : backend_pid_paths(folders)) {
    std::error_code error;
    // A file that was already gone is no failure: remove then returns false without setting an
    // error. Only a real error reaches the warning, and the loop still goes on to the next path.
    if (std::filesystem::remove(path, error) || !error || error == std::errc::no_such_file_or_directory) continue;
    support::log::warn(kGuardLogTarget,
                       fmt::format("[backend-guard] failed to clear pid file {}: {}", path.string(), error.message()));
  }
}

[[noreturn]] void end_now(int status) {
  // _Exit runs no exit handlers or destructors and may leave buffered output unwritten, so the
  // flush has to happen here. A null argument flushes all open output streams.
  std::fflush(nullptr);
  support::remove_temporary_folders();  // no destructor runs past this point
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak checker's own exit hook; a sanitizer build checks here instead, while
  // the threads still running keep what they hold reachable. A leak ends the run as a failure.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace

// A phase not listed here, an unknown one included, counts as unfinished.
bool is_terminal_meeting_phase(std::string_view phase) {
  return phase == "transcribed" || phase == "summarized" || phase == "failed" || phase == "cancelled";
}

void finish_meetings_for_exit(const AppHandle& app) {
  auto meetings = app.try_state<MeetingProcessing>();
  if (!meetings) return;
  meetings->signal_job_worker_shutdown();
  if (meetings->meeting_capture_active()) {
    support::log::info(kMeetingLogTarget, "[meeting_engine] finalizing active recording on shutdown");
    meetings->stop_meeting_session();
  }
  // Again: stopping the capture may have queued a job and woken the worker.
  meetings->signal_job_worker_shutdown();

  // Taken only after the capture has stopped, so that a job queued by that stop is among them.
  std::vector<std::string> ids = meetings->take_pending_meeting_ids();
  std::sort(ids.begin(), ids.end());
  // unique drops only neighbouring duplicates, hence the sort before it. The ids b, a, b become a,
  // b, so each meeting is marked once and the count is 2.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) mark_interrupted(*meetings, id);
  if (!ids.empty()) {
    support::log::warn(kMeetingLogTarget, "[meeting_engine] marked interrupted processing jobs for startup recovery",
                       {{"count", std::to_string(ids.size())}});
  }
  wait_for_processing(*meetings, app.clock());
}

void run_exit_sequence(const AppHandle& app, const ExitServices& services) {
  finish_meetings_for_exit(app);
  stop_backend(app);
  remove_pid_files(services.folders ? *services.folders : core::system_folder_provider());
  support::log::info(kDesktopLog, "[main] shutdown cleanup complete — exiting process");

  if (services.restart_requested && services.restart_requested()) {
    // Neither branch comes back from a successful restart. Returning from one means it failed, and
    // the process then ends below with status 0.
    if (services.restart_program) {
      services.restart_program();
    } else {
      std::string reason = reexecute_program();
      support::log::warn(kDesktopLog, fmt::format("[main] restart failed: {}", reason));
    }
  }
  if (services.end_process) {
    services.end_process(0);
    return;
  }
  end_now(0);
}

// Each argument in the file ends with a zero byte, and an empty argument is kept as an empty
// string. For "app" and "-v" the file has 7 bytes: the first cut runs from 0 to 3, the second from
// 4 to 6, and start = 7 ends the loop.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string reexecute_program() {
  std::vector<std::string> arguments = process_arguments();
  if (arguments.empty()) return "the program's arguments could not be read";
  std::vector<char*> argv;
  // The pointers lead into the strings of `arguments`, which must stay unchanged until execv has
  // read them.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // A successful execv discards this process's memory, buffered output included, so it is written
  // out first.
  std::fflush(nullptr);
  // The new run must be able to claim the single-instance lock and the ports this one held.
  ::close_range(3, ~0U, 0);
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv failed, since success does not return; errno then holds its reason.
  return std::strerror(errno);
}

}  // namespace hesk::shell
