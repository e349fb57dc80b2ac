/*
 * Finds the user's data, home, temporary, program and working folders on Linux. Variables come
 * from the Env handed to the provider, while the account database, /proc and the current folder
 * are asked directly. An unusable variable counts as unset and leads to the next source, so the
 * data folder can fall back to HOME and then to the account entry. Failures come back as nullopt,
 * not as exceptions.
 */
#include "core/paths/system_folder_provider.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace hesk::core {

namespace {

// The XDG rules ignore a variable that is empty or holds a relative path.
std::optional<std::filesystem::path> absolute_var(const support::Env& env, std::string_view name) {
  auto value = env.get_bytes(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_from_password_database() {
  // sysconf gives -1 when the system names no limit, hence the fixed size as a fallback.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null, so both
  // are tested.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  // The text lies in the local buffer, so it is copied into a path before returning.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> SystemFolderProvider::local_app_data() const {
  if (auto data_home = absolute_var(env_, "XDG_DATA_HOME")) return data_home;
  if (auto home = profile()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> SystemFolderProvider::profile() const {
  if (auto home = absolute_var(env_, "HOME")) return home;
  return home_from_password_database();
}

std::optional<std::filesystem::path> SystemFolderProvider::temp() const {
  if (auto tmpdir = absolute_var(env_, "TMPDIR")) return tmpdir;
  return std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path> SystemFolderProvider::executable_path() const {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return std::nullopt;
  return self;
}

std::optional<std::filesystem::path> SystemFolderProvider::working_folder() const {
  // The error_code form keeps a deleted working folder from throwing.
  std::error_code error;
  std::filesystem::path here = std::filesystem::current_path(error);
  if (error || here.empty()) return std::nullopt;
  return here;
}

const FolderProvider& system_folder_provider() {
  // Never destroyed: worker threads may still ask for folders while the process exits.
  static const SystemFolderProvider* provider = new SystemFolderProvider(support::Env::process());
  return *provider;
}

}  // namespace hesk::core
