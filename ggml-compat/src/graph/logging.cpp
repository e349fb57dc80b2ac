// Log callback (process-wide, as the API defines it) and the internal log writer.
#include "ggml-compat/src/graph/logging.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Formats log messages and hands them to one process-wide callback, which is stderr output until
// ggml_log_set installs another. Callback and user data live together in a LogSink and are read
// and written under its mutex, so a writer sees a matching pair.
void log_to_stderr(enum ggml_log_level, const char* text, void*) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

struct LogSink {
  std::mutex mutex;
  ggml_log_callback callback = log_to_stderr;
  void* user_data = nullptr;
};

LogSink& sink() {
  static LogSink instance;
  return instance;
}

}  // namespace

void ggml_log_write(enum ggml_log_level level, const char* fmt, ...) {
  char small[256];
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The first vsnprintf consumes args, so the second pass for long messages needs its own copy.
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);

  ggml_log_callback callback;
  void* user_data;
  {
    // The lock covers only the snapshot; the callback runs outside it and can itself log or change
    // the sink without deadlocking.
    std::lock_guard<std::mutex> lock(sink().mutex);
    callback = sink().callback;
    user_data = sink().user_data;
  }
  if (length >= 0 && static_cast<size_t>(length) < sizeof small) {
    callback(level, small, user_data);
  } else if (length >= 0) {
    // long message: format again into a buffer of the right size
    char* big = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (big != nullptr) {
      std::vsnprintf(big, static_cast<size_t>(length) + 1, fmt, copy);
      callback(level, big, user_data);
      std::free(big);
    } else {
      // Without memory for the full text, the callback gets the first 255 characters.
      callback(level, small, user_data);
    }
  }
  va_end(copy);
}

extern "C" {

void ggml_log_set(ggml_log_callback log_callback, void* user_data) {
  std::lock_guard<std::mutex> lock(sink().mutex);
  // Null restores stderr output and drops the user data with it.
  sink().callback = log_callback != nullptr ? log_callback : log_to_stderr;
  sink().user_data = log_callback != nullptr ? user_data : nullptr;
}

void ggml_log_get(ggml_log_callback* log_callback, void** user_data) {
  std::lock_guard<std::mutex> lock(sink().mutex);
  if (log_callback != nullptr) {
    *log_callback = sink().callback;
  }
  if (user_data != nullptr) {
    *user_data = sink().user_data;
  }
}

}  // extern "C"
