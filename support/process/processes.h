#pragma once
// The process facts and actions that code above this library asks of the system, behind one
// interface so that tests can give a scripted list, executable path and kill outcome
// (fake/fake_processes.h).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "support/base/result.h"
#include "support/process/process_list.h"
#include "support/process/process_tree.h"

namespace support::process {

class Processes {
 public:
  virtual ~Processes() = default;

  // The running processes now.
  virtual support::Result<std::vector<ProcessEntry>> snapshot() const = 0;
  // The path of this program's executable.
  virtual support::Result<std::filesystem::path> current_exe() const = 0;
  // Ends `pid` and its tree (signal_process_tree).
  virtual support::Result<> signal_tree(int pid, TreeSignal how) = 0;
  // The full path of the executable `pid` runs, from /proc/{pid}/exe; the OS description when
  // the process is gone or not ours to look at.
  virtual support::Result<std::filesystem::path> image_path(int pid) const;
};

// The real system: /proc and signals.
class SystemProcesses final : public Processes {
 public:
  support::Result<std::vector<ProcessEntry>> snapshot() const override;
  support::Result<std::filesystem::path> current_exe() const override;
  support::Result<> signal_tree(int pid, TreeSignal how) override;
};

// The running executable's path, from /proc/self/exe; the OS description on failure.
support::Result<std::filesystem::path> current_exe();

}  // namespace support::process
