#pragma once
// The engine's log sink: every engine message leaves through transcribe_log. Messages are
// printf-style texts that begin with the operation or family name and a colon.
//
// This is the sink's smallest form (standard error only); installing a callback comes with the
// engine's C interface.

inline constexpr int TRANSCRIBE_LOG_INFO = 1;
inline constexpr int TRANSCRIBE_LOG_WARNING = 2;
inline constexpr int TRANSCRIBE_LOG_ERROR = 3;

// Formats into a 1024-byte buffer (longer text is cut) and writes it with a line break.
void transcribe_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
