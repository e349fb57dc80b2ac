/*
 * Plays a process table from memory: setters script the answers, queries return copies of them,
 * and signal_tree() logs each request before handing it to the reaction. One non-recursive mutex
 * guards all of that state, and each method that touches it locks on its own. A reaction therefore
 * has to run unlocked, since it may call back into methods such as remove().
 */
#include "support/process/fake/fake_processes.h"

#include <algorithm>

#include "support/base/result.h"

namespace support::process {

void FakeProcesses::set_processes(std::vector<ProcessEntry> processes) {
  std::lock_guard lock(mutex_);
  processes_ = std::move(processes);
}

void FakeProcesses::add(ProcessEntry entry) {
  std::lock_guard lock(mutex_);
  processes_.push_back(std::move(entry));
}

bool FakeProcesses::remove(int pid) {
  std::lock_guard lock(mutex_);
  return std::erase_if(processes_, [pid](const ProcessEntry& entry) { return entry.pid == pid; }) > 0;
}

void FakeProcesses::set_snapshot_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  snapshot_error_ = std::move(error);
}

void FakeProcesses::set_current_exe(support::Result<std::filesystem::path> exe) {
  std::lock_guard lock(mutex_);
  exe_ = std::move(exe);
}

void FakeProcesses::set_reaction(Reaction reaction) {
  std::lock_guard lock(mutex_);
  reaction_ = std::move(reaction);
}

FakeProcesses::Reaction FakeProcesses::exits_on(std::optional<TreeSignal> how) {
  // `how` is captured by value, so the reaction can outlive this call. A signal other than the
  // chosen one leaves the entry in place and still reports success.
  return [how](FakeProcesses& fake, int pid, TreeSignal got) -> support::Result<> {
    if (!how || *how == got) fake.remove(pid);
    return {};
  };
}

std::vector<FakeProcesses::SignalRecord> FakeProcesses::signals() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

support::Result<std::vector<ProcessEntry>> FakeProcesses::snapshot() const {
  std::lock_guard lock(mutex_);
  if (snapshot_error_) return std::unexpected(*snapshot_error_);
  auto out = processes_;
  // Sorts the copy, so the stored order stays as it was set; entries sharing a pid keep their
  // relative order.
  std::stable_sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

support::Result<std::filesystem::path> FakeProcesses::current_exe() const {
  std::lock_guard lock(mutex_);
  return exe_;
}

void FakeProcesses::set_image_path(int pid, support::Result<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  image_paths_.insert_or_assign(pid, std::move(path));
}

support::Result<std::filesystem::path> FakeProcesses::image_path(int pid) const {
  std::lock_guard lock(mutex_);
  auto found = image_paths_.find(pid);
  if (found == image_paths_.end()) return std::unexpected(std::string("No such file or directory (os error 2)"));
  return found->second;
}

support::Result<> FakeProcesses::signal_tree(int pid, TreeSignal how) {
  // A local copy keeps the callable alive even if set_reaction() replaces the stored one while it
  // runs.
  Reaction reaction;
  {
    std::lock_guard lock(mutex_);
    signals_.push_back(SignalRecord{pid, how});
    reaction = reaction_;
  }
  if (reaction) return reaction(*this, pid, how);
  return {};
}

}  // namespace support::process
