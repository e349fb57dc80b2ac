#pragma once
// What the program does when its event loop ends: it leaves interrupted meetings marked so the
// next start resumes them, waits a bounded time for meeting processing, stops the backend,
// removes the pid files and ends the process (or starts itself again when a restart was asked).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/folder_provider.h"
#include "desktop/shell/app_handle.h"

namespace hesk::shell {

inline constexpr std::string_view kMeetingInterruptedText =
    "processing interrupted because Tolvane closed; it will resume on next launch";
// How long the exit waits for the meeting being processed, and the longest single wait, so that
// a lost wake-up costs at most one slice.
inline constexpr std::chrono::seconds kShutdownProcessingWait{3};
inline constexpr std::chrono::milliseconds kShutdownWaitSlice{100};

// "transcribed", "summarized", "failed", "cancelled": a meeting in one of these is left alone.
bool is_terminal_meeting_phase(std::string_view phase);

struct ExitServices {
  const core::FolderProvider* folders = nullptr;  // the pid files' folders; null: the system's
  // Whether the pages asked for a restart; null: never.
  std::function<bool()> restart_requested;
  // Ends the process; null: flush standard output and error, then end at once, without the
  // destructors of process-wide services, which workers may still use.
  std::function<void(int status)> end_process;
  // Replaces this process with a fresh start of the program and its arguments; returns only
  // when that failed. Null: the running executable with this process's arguments.
  std::function<void()> restart_program;
};

// Meeting capture and processing at exit: stop the worker and the capture, mark every taken
// meeting that had not finished as interrupted, wait at most 3 s for processing to stop. Does
// nothing when meeting processing is not registered.
void finish_meetings_for_exit(const AppHandle& app);

// The whole sequence; ends the process (or starts it again) and so does not return, unless a
// test's end_process does.
void run_exit_sequence(const AppHandle& app, const ExitServices& services = {});

// The arguments of this process (the program's path first), from /proc/self/cmdline; empty when
// they cannot be read.
std::vector<std::string> process_arguments();

// Replaces this process with a new run of /proc/self/exe and the arguments this one got, every
// descriptor above standard error closed first so the new run can claim what this one held.
// Returns the reason when it could not.
std::string reexecute_program();

}  // namespace hesk::shell
