/*
 * Keeps the folders in one list for the whole process, created on first use and emptied by an
 * explicit call or by its destructor at normal exit.
 */
#include "support/fs/temporary_folders.h"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace support {
namespace {

class TemporaryFolders {
 public:
  ~TemporaryFolders() { remove_all(); }

  void add(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(folder));
  }

  void remove_all() {
    // Held during the deletions too, so a folder added meanwhile is not cleared from the list
    // unremoved.
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders_) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
    // Keeps a later call, the destructor's included, from deleting the same paths again.
    folders_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
};

TemporaryFolders& temporary_folders() {
  static TemporaryFolders folders;
  return folders;
}

}  // namespace

void remove_when_process_ends(const std::filesystem::path& folder) { temporary_folders().add(folder); }

void remove_temporary_folders() { temporary_folders().remove_all(); }

}  // namespace support
