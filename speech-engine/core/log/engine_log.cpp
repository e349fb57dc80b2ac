/*
 * Formats printf-style messages and hands them to one process-wide callback or to standard error.
 * transcribe_log builds the text on the stack and passes it to log_deliver, which picks the
 * destination. The text is therefore valid only during the callback.
 */
#include "speech-engine/core/log/engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace transcribe {

namespace {

constexpr int kLogBufferSize = 1024;

struct LogSink {
  std::atomic<LogCallback> callback{nullptr};
  std::atomic<void*> user_data{nullptr};
};

// A function-local static is ready on first use, so a message logged while other files' globals
// are still being built finds a usable sink.
LogSink& sink() {
  static LogSink instance;
  return instance;
}

}  // namespace

void set_log_callback(LogCallback callback, void* user_data) noexcept {
  // User data first, so a concurrent message never pairs the new callback with old data.
  sink().user_data.store(user_data);
  sink().callback.store(callback);
}

void log_silent(int /*level*/, const char* /*text*/, void* /*user_data*/) {}

void log_deliver(int level, const char* text) noexcept {
  LogCallback callback = sink().callback.load();
  if (callback == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (callback == &log_silent) {
    return;
  }
  // log_deliver is noexcept, so an exception escaping from the callback would end the process.
  try {
    callback(level, text, sink().user_data.load());
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
  }
}

void transcribe_log(int level, const char* format, ...) {
  char buffer[kLogBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  log_deliver(level, buffer);
}

}  // namespace transcribe
