/*
 * Decides where the backend's pid file lives and judges what is found there: whether its text is a
 * usable pid and whether a process name or path belongs to a backend. The functions keep no state;
 * the folder comes from the provider on each call, so the writer and the reaper agree as long as
 * they use the same provider.
 */
#include "desktop/shell/backend/backend_pid_files.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "support/base/text.h"

namespace hesk::shell {

std::filesystem::path backend_pid_base_dir(const core::FolderProvider& folders) {
  if (auto local = folders.local_app_data()) return *local;
  // For example, a profile of /home/u gives /home/u/.local/share/Tolvane/tolvane-backend.pid.
  if (auto profile = folders.profile()) return *profile / ".local" / "share";
  if (auto temp = folders.temp()) return *temp;
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : temp;
}

std::filesystem::path backend_pid_path(const core::FolderProvider& folders) {
  return backend_pid_base_dir(folders) / kBackendPidFolder / kBackendPidFile;
}

std::array<std::filesystem::path, 2> backend_pid_paths(const core::FolderProvider& folders) {
  std::filesystem::path base = backend_pid_base_dir(folders);
  return {base / kBackendPidFolder / kBackendPidFile, base / kLegacyBackendPidFolder / kLegacyBackendPidFile};
}

// " +123\n" gives 123, while "", "+", "++5", "-5" and "12a" give none.
std::optional<std::uint32_t> parse_backend_pid(std::string_view text) {
  std::string_view digits = support::trim(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed in 64 bits so that 4294967296 is read whole and then refused by the range check; longer
  // numbers already fail in from_chars.
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool is_backend_process_name(std::string_view name) {
  if (name.ends_with(".exe")) name.remove_suffix(4);
  return name == "tolvane-backend" || name == "hesk-backend";
}

bool is_backend_exe_path(const std::filesystem::path& path) {
  if (!path.has_filename()) return false;
  return is_backend_process_name(path.filename().native());
}

}  // namespace hesk::shell
