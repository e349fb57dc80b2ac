#pragma once
// Where the crash client gets the current thread's stack, injectable so tests can hand it
// frames of their own.

#include <functional>
#include <vector>

#include "core/crash/crash_event.h"

namespace hesk::core {

// Outermost caller first, as reports list them.
using StackCapture = std::function<std::vector<StackFrame>()>;

// The calling thread's native stack: return addresses with the symbol names the dynamic
// linker knows (demangled), without the frames of the capture itself.
std::vector<StackFrame> capture_native_stack();

}  // namespace hesk::core
