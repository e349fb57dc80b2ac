/*
 * Formats a printf-style message and passes it to the callback that ggml_log_get reports, or to
 * stderr when there is none.
 */
#include "ggml-compat/src/backend/log_message.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace ggml_compat {

void log_message(enum ggml_log_level level, const char* format, ...) noexcept {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second formatting needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string large;
  const char* text = small;
  // The length excludes the terminator, so 511 characters fit in the array and 512 do not.
  if (length >= static_cast<int>(sizeof small)) {
    try {
      large.resize(static_cast<size_t>(length) + 1);
      std::vsnprintf(large.data(), large.size(), format, again);
      text = large.c_str();
    } catch (...) {
      // Out of memory: the truncated text is better than nothing.
    }
  }
  va_end(again);
  if (length < 0) {
    return;
  }

  ggml_log_callback callback = nullptr;
  void* user_data = nullptr;
  ggml_log_get(&callback, &user_data);
  if (callback != nullptr) {
    callback(level, text, user_data);
  } else {
    std::fputs(text, stderr);
  }
}

}  // namespace ggml_compat
