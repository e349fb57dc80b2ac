#pragma once
// Where the program's known folders are. Everything that builds a path from them asks this
// interface, so tests point it at a temporary folder and never touch the user's real data.

#include <filesystem>
#include <optional>

namespace hesk::core {

class FolderProvider {
 public:
  virtual ~FolderProvider() = default;

  // The per-user application data folder ($XDG_DATA_HOME, else ~/.local/share).
  virtual std::optional<std::filesystem::path> local_app_data() const = 0;
  // The user's home folder.
  virtual std::optional<std::filesystem::path> profile() const = 0;
  // The system temporary folder.
  virtual std::optional<std::filesystem::path> temp() const = 0;
  // The running program's own file (not its folder).
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
  virtual std::optional<std::filesystem::path> working_folder() const = 0;
};

}  // namespace hesk::core
