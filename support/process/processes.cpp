/*
 * Answers executable-path questions from the exe links in /proc and forwards listing and
 * signalling to the free functions, so SystemProcesses keeps no state.
 */
#include "support/process/processes.h"

#include <system_error>

#include "support/base/result.h"
#include "support/process/detail/unique_fd.h"

namespace support::process {

support::Result<std::filesystem::path> current_exe() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(detail::os_error_text(error.value()));
  return path;
}

// Has a body in the interface, so an implementation that does not override it reads the real
// /proc.
support::Result<std::filesystem::path> Processes::image_path(int pid) const {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::unexpected(detail::os_error_text(error.value()));
  return path;
}

support::Result<std::vector<ProcessEntry>> SystemProcesses::snapshot() const { return read_process_list(); }

// The qualification matters: a bare current_exe() would find this member and recurse.
support::Result<std::filesystem::path> SystemProcesses::current_exe() const { return process::current_exe(); }

support::Result<> SystemProcesses::signal_tree(int pid, TreeSignal how) { return signal_process_tree(pid, how); }

}  // namespace support::process
