#pragma once
// What to start: program, arguments, working folder, environment changes and the wiring of the
// three standard streams. Spawned by support::process::spawn (child.h).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support::process {

// Where one standard stream of the child goes.
enum class Stdio {
  Inherit,  // the parent's own stream
  Piped,    // a pipe whose other end the Child holds
  Null,     // /dev/null
};

class Command {
 public:
  // `program` is a path when it holds a "/" (a relative one is taken from the parent's working
  // folder), else a name looked up on the child's PATH (/bin:/usr/bin when it has none).
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  // Working folder of the child; the parent's when unset.
  Command& cwd(std::filesystem::path folder);

  // Environment: the parent's environment (unless cleared), with these changes on top, applied
  // in the order of the calls for the same name.
  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  Command& env_clear();  // start from an empty environment; earlier env() calls are dropped

  Command& stdin_mode(Stdio mode);
  Command& stdout_mode(Stdio mode);
  Command& stderr_mode(Stdio mode);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& working_folder() const { return cwd_; }
  Stdio stdin_wiring() const { return stdin_; }
  Stdio stdout_wiring() const { return stdout_; }
  Stdio stderr_wiring() const { return stderr_; }
  // Name → new value, or none for a removal.
  const std::map<std::string, std::optional<std::string>>& environment_changes() const { return env_changes_; }

  // The child's whole environment as NAME=value entries, sorted by name: `base` (entries in
  // NAME=value form; usually the parent's environment) unless cleared, then the changes.
  // Entries of `base` without "=" are dropped.
  std::vector<std::string> environment(const std::vector<std::string>& base) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> cwd_;
  bool env_cleared_ = false;
  std::map<std::string, std::optional<std::string>> env_changes_;  // nullopt: removed
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
};

}  // namespace support::process
