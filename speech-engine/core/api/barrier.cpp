/*
 * Formats a failure's message, logs it at error level and hands the status back for the caller to
 * return.
 */
#include "speech-engine/core/api/barrier.h"

#include <cstdarg>
#include <cstdio>

namespace transcribe {

namespace {

// Longer messages are cut to 1023 characters plus the terminating zero.
constexpr int kMessageBufferSize = 1024;

}  // namespace

transcribe_status fail(transcribe_status status, const char* format, ...) {
  char buffer[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  log_deliver(TRANSCRIBE_LOG_ERROR, buffer);
  return status;
}

}  // namespace transcribe
