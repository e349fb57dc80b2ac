/*
 * Stands in for the desktop's programs without starting a process: find() and start() answer from
 * what the test set up, and one mutex guards all of that state.
 */
#include "platform/programs/fake/fake_program_launcher.h"

namespace hesk::platform {

void FakeProgramLauncher::install(std::string name) {
  std::lock_guard lock(mutex_);
  installed_.insert(std::move(name));
}

void FakeProgramLauncher::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<std::vector<std::string>> FakeProgramLauncher::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::optional<std::filesystem::path> FakeProgramLauncher::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // The set's transparent comparison lets a string_view be looked up without building a string.
  if (!installed_.contains(name)) return std::nullopt;
  return std::filesystem::path("/usr/bin") / std::string(name);
}

support::Result<void> FakeProgramLauncher::start(const std::vector<std::string>& argv) {
  std::lock_guard lock(mutex_);
  // Recorded before the checks, so refused starts show up in started() too.
  started_.push_back(argv);
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  if (!installed_.contains(argv.front())) return std::unexpected(argv.front() + " is not installed");
  // Reached only for an installed program; once set, the error applies to every later start.
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace hesk::platform
