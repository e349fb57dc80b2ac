#pragma once
// Temporary folders this process made and removes when it ends, however it ends: by returning
// from main (their holder's destructor runs) or through an immediate end that runs no destructor
// (which calls remove_temporary_folders itself first).

#include <filesystem>

namespace support {

// Adds `folder` to the folders removed when the process ends.
void remove_when_process_ends(const std::filesystem::path& folder);

// Removes the folders added so far, with what they hold; errors are ignored.
void remove_temporary_folders();

}  // namespace support
