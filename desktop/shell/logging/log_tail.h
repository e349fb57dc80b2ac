#pragma once
// Reading the ends of log files for the debug-logs view: a byte-bounded tail that can start at a
// marker line, and the last lines of the backend log.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/result.h"

namespace hesk::shell {

// A tail starts at most this many bytes before the end the file's size reported.
inline constexpr std::uintmax_t kLogTailBytes = 240'000;
inline constexpr std::size_t kDefaultBackendLogLines = 600;

struct LogTail {
  std::string text;
  bool truncated = false;  // the file was longer than the part read
};

// The file's last kLogTailBytes as UTF-8 (invalid sequences replaced), from the last occurrence
// of `marker` on when it is not empty and occurs. Never fails: an unreadable file is an empty,
// untruncated tail.
LogTail read_log_tail(const std::filesystem::path& file, std::string_view marker);

// The last `max_lines` lines of `file` joined with "\n"; a carriage return ending a line is
// dropped. Reads backwards from the end only as far as those lines need. Error text
// "could not read {path}: {reason}".
support::Result<std::string> read_last_lines(const std::filesystem::path& file, std::size_t max_lines);

}  // namespace hesk::shell
