#pragma once
// A whole file read as bytes, for the meeting files read back in one piece. Never throws: a
// folder in place of the file, a link where none belongs or an I/O error is an error value.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/base/result.h"

namespace hesk::meeting {

// Whether a link as the file's last component is read through. The program writes every file of
// a meeting folder itself, never as a link, so one found there was planted and is not followed.
enum class FileLinks { follow, refuse };

// The file's bytes, or the system's error: no_such_file_or_directory when it is missing,
// is_a_directory for a folder, too_many_symbolic_link_levels for a refused link, and the read's
// own error (EIO) when the disk fails.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                            FileLinks links = FileLinks::refuse);

// The same with every error as none.
std::optional<std::string> read_file_text(const std::filesystem::path& path, FileLinks links = FileLinks::refuse);

// For readers where a missing file is the empty case: none when it is missing or a link (never
// followed), the error "failed to read {what}: {cause}" for a folder in its place or an I/O error.
support::Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path,
                                                               std::string_view what);

// True when the error says the file is simply not there.
bool is_missing_file(const std::error_code& error);

}  // namespace hesk::meeting
