#pragma once
// The standard-error output.

#include <memory>

#include "support/log/sink.h"

namespace support::log {

// Writes format_line(event) and a line end to standard error, one whole line at a time.
std::shared_ptr<LogSink> make_stderr_sink();

}  // namespace support::log
