#include "speech-engine/core/log/engine_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int kLogBufferSize = 1024;

}  // namespace

void transcribe_log(int /*level*/, const char* format, ...) {
    char buffer[kLogBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", buffer);
}
