#pragma once
// Start-up loading of ".env" files. The real environment always wins: a file only fills in a
// variable that is unset (or holds bytes that are not valid UTF-8). Files, in order:
//   1. ".env" beside the executable;
//   2. "$HOME/Glossmere/.env", read only while GATEWAY_API_KEY is still unknown;
//   3. the nearest ".env" at or above the working folder.
// A file, or a folder on the way up, that someone other than the user or root owns, or that
// others can write to (anyone, or a group with members besides the user), is not read, and the
// upward search stops there: a file planted in a shared folder such as /tmp cannot redirect the
// program's endpoints or keys.
// Missing, unreadable and refused files are skipped without a word, and a line that does not
// parse ends that file.

#include <string>
#include <string_view>
#include <vector>

#include "core/paths/file_owner.h"
#include "core/paths/folder_provider.h"
#include "support/base/env.h"

namespace hesk::core {

// Where the assignments go, and what is already set there.
class EnvTarget {
 public:
  virtual ~EnvTarget() = default;
  virtual support::EnvLookup lookup(std::string_view name) const = 0;
  // Called only for a variable that is unset or not valid UTF-8.
  virtual void assign(std::string_view name, std::string_view value) = 0;
};

// The process's environment as every Env::process() reads it: the values go to the .env layer
// of support::Env (support::set_env_file_value), since the C environment cannot be written once
// a thread runs. The few variables that system libraries (the display, the buses, the sound
// server) read from the C environment themselves cannot be set this way; they are kept for the
// start-up log to name (unapplied()).
class ProcessEnvTarget final : public EnvTarget {
 public:
  support::EnvLookup lookup(std::string_view name) const override;
  void assign(std::string_view name, std::string_view value) override;

  // One line per value that did not take effect, saying which and why.
  const std::vector<std::string>& unapplied() const { return unapplied_; }

 private:
  std::vector<std::string> unapplied_;
};

// An Env overlay: what later reads through that Env object see.
class OverlayEnvTarget final : public EnvTarget {
 public:
  explicit OverlayEnvTarget(support::Env& env) : env_(env) {}
  support::EnvLookup lookup(std::string_view name) const override { return env_.lookup(name); }
  void assign(std::string_view name, std::string_view value) override {
    env_.set(std::string(name), std::string(value));
  }

 private:
  support::Env& env_;
};

void load_env_files(const FolderProvider& folders, EnvTarget& target, const FileOwner& owner = current_owner());

// Applies one file (used by load_env_files; exposed for tools that name their own file).
// Answers whether the file was read.
bool apply_env_file(const std::filesystem::path& file, EnvTarget& target, const FileOwner& owner = current_owner());

}  // namespace hesk::core
