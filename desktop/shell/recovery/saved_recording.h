#pragma once
// Writing one saved recording: the user's voice, so its folder is private to the user (0700) and
// the file too (0600), and a file already there under the same name is replaced whole, never
// left half written.

#include <filesystem>
#include <string_view>

#include "support/base/result.h"

namespace hesk::shell {

// Creates the parent folder with its missing parents, makes it 0700, writes `wav` to `path` in
// one replacing step and makes the file 0600. The error names the step and the system's reason.
support::Result<void> write_saved_recording(const std::filesystem::path& path, std::string_view wav);

}  // namespace hesk::shell
