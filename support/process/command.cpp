/*
 * Builder calls record settings in members and return the same object, so they chain. Environment
 * edits share one map keyed by name, where a value means set and nullopt means remove, so the last
 * call for a name wins. environment() then lays that map over a base list without changing the
 * object.
 */
#include "support/process/command.h"

namespace support::process {

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::cwd(std::filesystem::path folder) {
  cwd_ = std::move(folder);
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_changes_[std::move(name)] = std::move(value);
  return *this;
}

Command& Command::env_remove(std::string name) {
  // The nullopt entry has to stay in the map: without it, environment() would let the value from
  // `base` through.
  env_changes_[std::move(name)] = std::nullopt;
  return *this;
}

Command& Command::env_clear() {
  env_cleared_ = true;
  env_changes_.clear();
  return *this;
}

Command& Command::outlive_parent() {
  dies_with_parent_ = false;
  return *this;
}

Command& Command::umask(mode_t mask) {
  // Only the nine permission bits are kept: 01022 is stored as 0022.
  umask_ = mask & 0777;
  return *this;
}

Command& Command::keep_umask() {
  umask_ = std::nullopt;
  return *this;
}

Command& Command::stdin_mode(Stdio mode) {
  stdin_ = mode;
  return *this;
}

Command& Command::stdout_mode(Stdio mode) {
  stdout_ = mode;
  return *this;
}

Command& Command::stderr_mode(Stdio mode) {
  stderr_ = mode;
  return *this;
}

std::vector<std::string> Command::environment(const std::vector<std::string>& base) const {
  std::map<std::string, std::string> merged;
  if (!env_cleared_) {
    for (const auto& entry : base) {
      auto equals = entry.find('=');
      if (equals == std::string::npos || equals == 0) continue;
      // The first entry of a name wins, as getenv() would see it.
      merged.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  // Runs after `base` is merged, so a change beats an inherited value: A=1 with env("A", "2")
  // gives A=2.
  for (const auto& [name, value] : env_changes_) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

}  // namespace support::process
