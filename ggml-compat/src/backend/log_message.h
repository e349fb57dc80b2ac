// Messages of the back-end layer and the GGUF reader, through the callback set with ggml_log_set.
#pragma once

#include "ggml.h"

namespace ggml_compat {

// printf-style; the caller ends the text with a newline, as every log line does.
void log_message(enum ggml_log_level level, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace ggml_compat
