#pragma once
// Ending a process together with everything it started.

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

}  // namespace support::process
