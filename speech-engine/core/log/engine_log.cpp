#include "speech-engine/core/log/engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr int kLogBufferSize = 1024;

struct LogSink {
    std::atomic<transcribe_log_callback> callback{nullptr};
    std::atomic<void*> user_data{nullptr};
};

LogSink& sink() {
    static LogSink instance;
    return instance;
}

}  // namespace

void transcribe_log_set_callback(transcribe_log_callback callback, void* user_data) noexcept {
    // User data first, so a concurrent message never pairs the new callback with old data.
    sink().user_data.store(user_data);
    sink().callback.store(callback);
}

void transcribe_log_silent(int /*level*/, const char* /*text*/, void* /*user_data*/) {}

void transcribe_log_deliver(int level, const char* text) noexcept {
    transcribe_log_callback callback = sink().callback.load();
    if (callback == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (callback == &transcribe_log_silent) {
        return;
    }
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
    transcribe_log_deliver(level, buffer);
}
