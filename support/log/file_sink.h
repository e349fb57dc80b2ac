#pragma once
// The log-file output.

#include <filesystem>
#include <memory>
#include <optional>

#include "support/base/result.h"
#include "support/fs/size_rotation.h"
#include "support/log/sink.h"

namespace support::log {

// Opens `path` for appending (created when missing, user-only; not inherited by child
// processes) and writes format_line(event) and a line end per event, flushed at once so nothing
// is lost when the process ends abruptly. With a rotation, the line that fills the file is the
// last one in it: the file is rotated and a fresh one opened. Fails with the system's error
// text, e.g. "Permission denied".
Result<std::shared_ptr<LogSink>> open_log_file_sink(const std::filesystem::path& path,
                                                    std::optional<SizeRotation> rotation = std::nullopt);

// The start-up form: creates the file's folder and its parents (an error there is ignored), then
// opens the file. On failure writes
//   "[main] cannot open log file {path}: {error}; continuing with stderr logging only"
// and a line end to standard error and gives null: logging then goes on without the file.
std::shared_ptr<LogSink> open_log_file_or_warn(const std::filesystem::path& path,
                                               std::optional<SizeRotation> rotation = std::nullopt);

}  // namespace support::log
