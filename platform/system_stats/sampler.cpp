/*
 * Turns running tick totals into percentages by keeping the previous reading and dividing the
 * growth of one counter by that of another. Machine usage and process usage keep separate
 * baselines, so refreshing one does not shorten the other's interval. Getters only return what the
 * last refresh stored.
 */
#include "platform/system_stats/sampler.h"

#include <set>
#include <utility>

namespace hesk::platform {
namespace {

float percent(std::uint64_t part, std::uint64_t whole) {
  // Two refreshes within the same tick see no growth; this avoids dividing by zero.
  if (whole == 0) return 0;
  return static_cast<float>(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

// Counters that went backwards (a pid reused by a new process) count as a fresh start.
std::uint64_t grown(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

SystemSampler::SystemSampler(std::unique_ptr<SystemStats> source) : source_(std::move(source)) {}

void SystemSampler::refresh_memory() {
  if (auto figures = source_->memory()) memory_ = *figures;
}

void SystemSampler::refresh_cpu() {
  auto now = source_->cpu_times();
  if (!now) return;
  // The first reading only sets the baseline, as there is no interval to measure yet.
  if (last_cpu_) {
    cpu_percent_ =
        percent(grown(now->busy_ticks, last_cpu_->busy_ticks), grown(now->total_ticks, last_cpu_->total_ticks));
  }
  last_cpu_ = now;
}

void SystemSampler::refresh_one(int pid, const std::optional<CpuTimes>& machine) {
  auto figures = source_->process(pid);
  if (!figures) {
    table_.erase(pid);
    baselines_.erase(pid);
    return;
  }
  ProcessUsage usage{pid, std::move(figures->name), 0, figures->resident_bytes, figures->virtual_bytes};
  Baseline now{figures->cpu_ticks, machine ? machine->total_ticks : 0};
  auto before = baselines_.find(pid);
  if (before != baselines_.end() && machine && machine->logical_cpus > 0) {
    // The machine's ticks are summed over its CPUs; one CPU's share is the fair measure.
    std::uint64_t per_cpu = grown(now.machine_ticks, before->second.machine_ticks) / machine->logical_cpus;
    // If the machine grew by 800 ticks on 4 CPUs, per_cpu is 200, and a process that grew by 100
    // shows 50 percent.
    usage.cpu_percent = percent(grown(now.process_ticks, before->second.process_ticks), per_cpu);
  }
  table_[pid] = std::move(usage);
  baselines_[pid] = now;
}

void SystemSampler::refresh_processes(std::optional<std::span<const int>> only) {
  // One machine reading serves the whole pass, so its processes are measured against the same
  // total.
  auto machine = source_->cpu_times();
  if (only) {
    for (int pid : *only) refresh_one(pid, machine);
    return;
  }
  std::vector<int> running = source_->process_ids();
  std::set<int> alive(running.begin(), running.end());
  // Dropping baselines too keeps a later process with the same pid from being measured against the
  // old one.
  std::erase_if(table_, [&](const auto& entry) { return !alive.contains(entry.first); });
  std::erase_if(baselines_, [&](const auto& entry) { return !alive.contains(entry.first); });
  for (int pid : running) refresh_one(pid, machine);
}

// The pointer lasts until a refresh drops this pid; map nodes do not move when others come or go.
const ProcessUsage* SystemSampler::process(int pid) const {
  auto found = table_.find(pid);
  return found == table_.end() ? nullptr : &found->second;
}

}  // namespace hesk::platform
