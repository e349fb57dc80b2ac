#pragma once
// The process facts and actions that code above this library asks of the system, behind one
// interface so that tests can give a scripted list, executable path and kill outcome
// (fake/fake_processes.h).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process/process_list.h"
#include "support/process/process_tree.h"

namespace support::process {

class Processes {
 public:
  virtual ~Processes() = default;

  // The running processes now.
  virtual std::expected<std::vector<ProcessEntry>, std::string> snapshot() const = 0;
  // The path of this program's executable.
  virtual std::expected<std::filesystem::path, std::string> current_exe() const = 0;
  // Ends `pid` and its tree (signal_process_tree).
  virtual std::expected<void, std::string> signal_tree(int pid, TreeSignal how) = 0;
};

// The real system: /proc and signals.
class SystemProcesses final : public Processes {
 public:
  std::expected<std::vector<ProcessEntry>, std::string> snapshot() const override;
  std::expected<std::filesystem::path, std::string> current_exe() const override;
  std::expected<void, std::string> signal_tree(int pid, TreeSignal how) override;
};

// The running executable's path, from /proc/self/exe; the OS description on failure.
std::expected<std::filesystem::path, std::string> current_exe();

}  // namespace support::process
