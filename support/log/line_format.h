#pragma once
// The single-line text form shared by standard error and the log file:
//   2026-03-04T05:06:07.123456Z  INFO hesk_hotkey: [hook] installed key=F9 mode=hold
// Time stamp (UTC, microseconds), level right-aligned to five columns, target, message, then the
// fields as key=value; a value that is empty or holds white space, '"' or '=' is shown quoted.
// No colour codes.

#include <chrono>
#include <string>

#include "support/log/event.h"

namespace support::log {

// Everything after the time stamp: "  INFO hesk_hotkey: message key=value".
std::string format_record(const LogEvent& event);
// "2026-03-04T05:06:07.123456Z".
std::string format_time(std::chrono::system_clock::time_point time);
// The time stamp, a space, then the record (no line end).
std::string format_line(const LogEvent& event);

}  // namespace support::log
