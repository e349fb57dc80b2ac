#pragma once
// The desktop's programs as the user's session has them: looked up on PATH (only its absolute
// folders, so the current folder never supplies one), and started by that full path with an
// argument vector. The program outlives this one and keeps the user's file mask, as one the user
// started would.

#include <memory>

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

}  // namespace hesk::platform
