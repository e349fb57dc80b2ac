#pragma once
// The log-file output.

#include <filesystem>
#include <memory>

#include "support/base/result.h"
#include "support/log/sink.h"

namespace support::log {

// Opens `path` for appending (created when missing; not inherited by child processes) and
// writes format_line(event) and a line end per event, flushed at once so nothing is lost when
// the process ends abruptly. Fails with the system's error text, e.g. "Permission denied".
Result<std::shared_ptr<LogSink>> open_log_file_sink(const std::filesystem::path& path);

// The start-up form: creates the file's folder and its parents (an error there is ignored), then
// opens the file. On failure writes
//   "[main] cannot open log file {path}: {error}; continuing with stderr logging only"
// and a line end to standard error and gives null: logging then goes on without the file.
std::shared_ptr<LogSink> open_log_file_or_warn(const std::filesystem::path& path);

}  // namespace support::log
