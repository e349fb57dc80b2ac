#pragma once
// The desktop's programs as the user's session has them: looked up on PATH (only its absolute
// folders, so the current folder never supplies one), and started by that full path with an
// argument vector. The program outlives this one and keeps the user's file mask, as one the user
// started would.

#include <chrono>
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

// How long a program started for the user is watched for an early failure: an opener that finds
// nothing to open with ends at once with a code, a browser it hands the link to runs on.
inline constexpr std::chrono::milliseconds kEarlyFailureWindow{2000};

// As start_for_user, then watches the program for `window` on `clock`: when it ends within it
// with anything but code 0 the start failed ("{program} ended with exit code: 3"). A program
// still running when the window closes, or one that ended with code 0, counts as started; it is
// let go either way.
support::Result<void> start_for_user_watched(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds window, std::shared_ptr<support::Clock> clock);

}  // namespace hesk::platform
