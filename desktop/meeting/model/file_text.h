#pragma once
// A whole file read as bytes, for the meeting files read back in one piece.

#include <filesystem>
#include <optional>
#include <string>

namespace hesk::meeting {

// None when the file cannot be opened or read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace hesk::meeting
