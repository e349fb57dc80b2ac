#pragma once
// What to start: program, arguments, working folder, environment changes and the wiring of the
// three standard streams. Spawned by support::process::spawn (child.h).

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support::process {

// The file-creation mask a child starts with unless told otherwise: what it writes is the user's
// alone, like the files this program writes itself.
inline constexpr mode_t kChildUmask = 077;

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

  // By default the child is ended (SIGKILL) when this program ends, however it ends, so no
  // helper of ours runs on as an orphan. A program started for the user (a browser, a file
  // manager, through an opener) must outlive us: it keeps running.
  Command& outlive_parent();
  // The child's file-creation mask; kChildUmask unless changed. keep_umask() leaves it the
  // parent's, for programs started for the user whose files are theirs to share.
  Command& umask(mode_t mask);
  Command& keep_umask();

  Command& stdin_mode(Stdio mode);
  Command& stdout_mode(Stdio mode);
  Command& stderr_mode(Stdio mode);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& working_folder() const { return cwd_; }
  bool dies_with_parent() const { return dies_with_parent_; }
  const std::optional<mode_t>& file_mask() const { return umask_; }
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
  bool dies_with_parent_ = true;
  std::optional<mode_t> umask_ = kChildUmask;
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
};

}  // namespace support::process
