#pragma once
// The desktop's programs as the user's session has them: looked up on PATH (only its absolute
// folders, so the current folder never supplies one), and started by that full path with an
// argument vector. The program outlives this one and keeps the user's file mask, as one the user
// started would.

#include <memory>
#include <string>
#include <vector>

#include "platform/programs/program_launcher.h"
#include "support/base/env.h"
#include "support/time/clock.h"

namespace hesk::platform {

class PathProgramLauncher final : public ProgramLauncher {
 public:
  explicit PathProgramLauncher(support::Env env = support::Env::process(),
                               std::shared_ptr<support::Clock> clock = support::real_clock());

  std::optional<std::filesystem::path> find(std::string_view name) const override;
  support::Result<void> start(const std::vector<std::string>& argv) override;

 private:
  support::Env env_;
  std::shared_ptr<support::Clock> clock_;
};

// Starts `program` (a path when it holds a "/", else a name on this process's PATH) for the user
// with `args`, each one as it stands, and lets it go: it outlives this program, keeps the user's
// file mask and gets no standard streams of ours. Fails only when it could not be started.
support::Result<void> start_for_user(const std::string& program, const std::vector<std::string>& args,
                                     std::shared_ptr<support::Clock> clock);

}  // namespace hesk::platform
