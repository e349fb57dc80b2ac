#include "support/process/processes.h"

#include <system_error>

#include "support/process/detail/unique_fd.h"

namespace support::process {

std::expected<std::filesystem::path, std::string> current_exe() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(detail::os_error_text(error.value()));
  return path;
}

std::expected<std::vector<ProcessEntry>, std::string> SystemProcesses::snapshot() const {
  return read_process_list();
}

std::expected<std::filesystem::path, std::string> SystemProcesses::current_exe() const {
  return process::current_exe();
}

std::expected<void, std::string> SystemProcesses::signal_tree(int pid, TreeSignal how) {
  return signal_process_tree(pid, how);
}

}  // namespace support::process
