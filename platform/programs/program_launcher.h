#pragma once
// The desktop's own programs (a settings panel, a volume control): whether one is installed, and
// starting it for the user without waiting for it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"

namespace hesk::platform {

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // Where the program of this name is installed; none when it is not.
  virtual std::optional<std::filesystem::path> find(std::string_view name) const = 0;
  // Starts the program `argv[0]` names with the rest as its arguments, each one as it stands (no
  // shell reads them). Fails when it is not installed or could not be started.
  virtual support::Result<void> start(const std::vector<std::string>& argv) = 0;
};

}  // namespace hesk::platform
