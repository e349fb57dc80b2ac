// Library-internal logging through the callback set with ggml_log_set.
#pragma once

#include "ggml.h"

// printf-style; the text goes to the installed callback or, by default, to stderr.
void ggml_log_write(enum ggml_log_level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#define GGML_LOG_DEBUG(...) ggml_log_write(GGML_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define GGML_LOG_INFO(...) ggml_log_write(GGML_LOG_LEVEL_INFO, __VA_ARGS__)
#define GGML_LOG_WARN(...) ggml_log_write(GGML_LOG_LEVEL_WARN, __VA_ARGS__)
#define GGML_LOG_ERROR(...) ggml_log_write(GGML_LOG_LEVEL_ERROR, __VA_ARGS__)
#define GGML_LOG_CONT(...) ggml_log_write(GGML_LOG_LEVEL_CONT, __VA_ARGS__)
