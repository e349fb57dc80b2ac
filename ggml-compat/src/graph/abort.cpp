// Fatal errors: message, back-trace, abort().
#include "ggml.h"

#include <execinfo.h>
#include <unistd.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Formats a fatal error, hands it to the installed callback or prints it with a back-trace, and
// then ends the process.
std::atomic<ggml_abort_callback_t> g_abort_callback{nullptr};

void print_backtrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // Writes straight to the descriptor without calling malloc, which matters if the heap is
  // damaged.
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

extern "C" {

ggml_abort_callback_t ggml_set_abort_callback(ggml_abort_callback_t callback) {
  // Returns the previous callback so a caller can restore it; null brings back the default output.
  return g_abort_callback.exchange(callback);
}

void ggml_abort(const char* file, int line, const char* fmt, ...) {
  char message[2048];
  const int prefix = std::snprintf(message, sizeof message, "%s:%d: ", file, line);
  if (prefix >= 0 && static_cast<size_t>(prefix) < sizeof message) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message + prefix, sizeof message - static_cast<size_t>(prefix), fmt, args);
    va_end(args);
  }
  const ggml_abort_callback_t callback = g_abort_callback.load();
  if (callback != nullptr) {
    callback(message);
  } else {
    std::fprintf(stderr, "%s\n", message);
    print_backtrace();
  }
  // Reached even when the callback returns.
  std::abort();
}

}  // extern "C"
