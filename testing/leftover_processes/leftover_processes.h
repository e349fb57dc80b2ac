#pragma once
// Ending what a test left running. Every program a test starts is given a home inside a folder of
// the test's own (a private home, a test bus's folder, the folder of one run of the program), and
// whatever that program starts in turn inherits it: a web view's helpers, a browser's zygote and
// crash handler, a service the bus started. Some of them leave the process group they were started
// in, and some go on writing for a moment after their parent has ended, so neither killing the group
// nor waiting for the parent is enough before the folder is removed. The home in a process's
// environment is what they all keep.

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace test_processes {

struct Ended {
  std::size_t count = 0;  // processes found and killed
  bool all_gone = true;   // false when some were still there when the guard ran out
};

// Kills (SIGKILL) every process of this user but this one whose HOME is `folder` or lies below it,
// and what they start meanwhile, and waits until all of them are gone: at most `guard`, a failure
// guard for a real event (dying takes a killed process milliseconds).
Ended end_processes_homed_in(const std::filesystem::path& folder, std::chrono::milliseconds guard);

}  // namespace test_processes
