#pragma once

namespace transcribe {

// The engine's log sink: every engine message leaves through transcribe_log. Messages are
// printf-style texts that begin with the operation or family name and a colon, errors at level 3
// and warnings at level 2.
//
// Process-wide state: one installed callback and its user data. None installed means standard
// error; the silent callback discards everything.

inline constexpr int TRANSCRIBE_LOG_INFO = 1;
inline constexpr int TRANSCRIBE_LOG_WARNING = 2;
inline constexpr int TRANSCRIBE_LOG_ERROR = 3;

using LogCallback = void (*)(int level, const char* text, void* user_data);

// Formats into a 1024-byte buffer (longer text is cut) and delivers it.
void transcribe_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Delivers an already formatted text: to the callback, else to standard error with a line break.
// A callback that throws loses that one message, with a notice on standard error.
void log_deliver(int level, const char* text) noexcept;

// Installs the callback (null: standard error) and its user data.
void set_log_callback(LogCallback callback, void* user_data) noexcept;

// The designated callback that discards every message.
void log_silent(int level, const char* text, void* user_data);

}  // namespace transcribe
