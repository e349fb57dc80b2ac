#pragma once
// A scripted Processes for tests: a process list the test edits, an executable path it sets,
// and a record of every tree signal, with an optional reaction (a process that ends when told,
// one that ignores a polite request, ...). Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "support/base/result.h"
#include "support/process/processes.h"

namespace support::process {

class FakeProcesses final : public Processes {
 public:
  struct SignalRecord {
    int pid;
    TreeSignal how;
    friend bool operator==(const SignalRecord&, const SignalRecord&) = default;
  };
  // Runs for each signal, without the fake's lock held, so it may edit the fake. Its result is
  // what signal_tree returns.
  using Reaction = std::function<support::Result<>(FakeProcesses&, int, TreeSignal)>;

  FakeProcesses() = default;

  void set_processes(std::vector<ProcessEntry> processes);
  void add(ProcessEntry entry);
  // Removes every entry with `pid`; true when there was one.
  bool remove(int pid);
  // A failing snapshot until cleared with nullopt.
  void set_snapshot_error(std::optional<std::string> error);
  void set_current_exe(support::Result<std::filesystem::path> exe);
  void set_reaction(Reaction reaction);
  // What image_path answers for `pid`; a pid never set fails as a process that is gone.
  void set_image_path(int pid, support::Result<std::filesystem::path> path);
  // A reaction that removes the process when it gets `how` (or any signal with nullopt).
  static Reaction exits_on(std::optional<TreeSignal> how = std::nullopt);

  std::vector<SignalRecord> signals() const;

  support::Result<std::vector<ProcessEntry>> snapshot() const override;
  support::Result<std::filesystem::path> current_exe() const override;
  support::Result<> signal_tree(int pid, TreeSignal how) override;
  support::Result<std::filesystem::path> image_path(int pid) const override;

 private:
  mutable std::mutex mutex_;
  std::vector<ProcessEntry> processes_;
  std::optional<std::string> snapshot_error_;
  support::Result<std::filesystem::path> exe_ = std::unexpected(std::string("no executable path set on the fake"));
  Reaction reaction_;
  std::map<int, support::Result<std::filesystem::path>> image_paths_;
  std::vector<SignalRecord> signals_;
};

}  // namespace support::process
