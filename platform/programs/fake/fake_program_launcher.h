#pragma once
// A program launcher for tests: the programs the test installs, a record of every start asked
// for, and a start that can be told to fail.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/programs/program_launcher.h"

namespace hesk::platform {

class FakeProgramLauncher final : public ProgramLauncher {
 public:
  // An installed program is found at /usr/bin/<name>.
  void install(std::string name);
  void fail_with(std::string error);
  std::vector<std::vector<std::string>> started() const;  // every start asked for, failed ones included

  std::optional<std::filesystem::path> find(std::string_view name) const override;
  support::Result<void> start(const std::vector<std::string>& argv) override;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> installed_;
  std::vector<std::vector<std::string>> started_;
  std::optional<std::string> error_;
};

}  // namespace hesk::platform
