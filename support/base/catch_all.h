#pragma once
// Trampolines for callbacks handed to C libraries (curl, the HTTP server, the audio and GUI
// toolkits, the noise suppressor): nothing may unwind through C frames, so everything is caught
// here, reported like a panic in a spawned thread, and the callback returns a fallback value the
// library understands (for instance 0 bytes written, which makes curl abort the transfer).

#include <source_location>
#include <type_traits>
#include <utility>

#include "support/base/panic.h"

namespace support {

// Reports the exception in flight: a Panic was already reported by its hook, anything else goes
// through the hook chain now. Never throws.
void report_caught_exception(std::source_location where) noexcept;

// Runs `fn()` and returns its value, or `fallback` when anything escaped it.
template <class R, class F>
R run_catching(R fallback, F&& fn, std::source_location where = std::source_location::current()) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    report_caught_exception(where);
  }
  return fallback;
}

// For callbacks that return nothing: true when `fn()` finished normally.
template <class F>
requires std::is_void_v<std::invoke_result_t<F>>
bool run_catching(F&& fn, std::source_location where = std::source_location::current()) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    report_caught_exception(where);
  }
  return false;
}

}  // namespace support
