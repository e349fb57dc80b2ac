#pragma once
// Ending a process together with everything it started.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "support/base/result.h"

namespace support::process {

enum class TreeSignal {
  Terminate,  // SIGTERM: asks each process to end
  Kill,       // SIGKILL: forced
};

// Signals `pid`, the process group it leads (children spawned here lead their own group, so
// this reaches grandchildren even after their parent has ended), and every descendant still
// linked to it by parent (which also catches those that moved to a group of their own).
// A process that has already ended is not an error. Refuses pid 0, negative pids, this process,
// its group leader and its ancestors, whose trees hold this process. Fails with the first OS error other than
// "no such process" (typically a process of another user), after trying all of them.
support::Result<> signal_process_tree(int pid, TreeSignal how);

// For a process an earlier run of this program started (no child of ours now): when `pid` still
// names the very process that started at `start_ticks` (process_start_ticks), kills its tree as
// signal_process_tree does and waits up to `bound` of real time for the process to be gone.
// A pid reused by another process is never signalled.
enum class StaleTree {
  not_running,    // no process of that pid and start time
  ended,          // it ran and has now ended
  still_running,  // it was killed but had not ended within the bound, or could not be signalled
};
StaleTree end_stale_tree(int pid, std::uint64_t start_ticks, std::chrono::milliseconds bound);

}  // namespace support::process
