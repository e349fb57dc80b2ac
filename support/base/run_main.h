#pragma once
// The programs' main() goes through run_main so a panic on the main thread ends the process
// with status 101 once the hook chain has reported it.

#include <functional>

namespace support {

inline constexpr int kPanicExitStatus = 101;

// Returns body's status. When anything escapes body, the process exits with status 101 once the
// panic exit hook has run and standard streams are flushed, without running static destructors,
// because other threads may still be using process-wide services.
int run_main(int argc, char** argv, const std::function<int(int, char**)>& body);

}  // namespace support
