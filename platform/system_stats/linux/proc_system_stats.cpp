/*
 * Reads machine and process figures from procfs and sysfs text, afresh on each call. A reader
 * loads a whole file, splits it at blanks and parses strict decimal numbers; a missing file or a
 * malformed required field gives no figures instead of an error. CPU figures are running totals in
 * ticks, so a rate needs two readings. The object itself holds only its two roots, the page size
 * and its own pid, all fixed at construction.
 */
#include "platform/system_stats/linux/proc_system_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/base/utf8.h"
#include "support/process/process_list.h"

namespace hesk::platform {
namespace {

// Plain read(2): procfs files of a process that just ended fail their read with ESRCH.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; this is no failure, so try again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      // Text gathered before a failed read is dropped, so callers never parse half a file.
      if (got < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number: "12kB", "-1", an empty text and a value beyond 64 bits all
  // give none.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The returned views point into the given text, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = text.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n", start);
    // The last word may end with the text instead of a blank.
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

// Sysfs ends a value with a newline, so "3\n" gives 3, while an empty file or "3 4" gives none.
std::optional<std::uint64_t> trimmed_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parts = words(*text);
  if (parts.size() != 1) return std::nullopt;
  return parse_u64(parts[0]);
}

}  // namespace

// A zero pid, like a zero page size, is replaced by the real one, so tests can pin both.
ProcSystemStats::ProcSystemStats(std::filesystem::path proc_root, std::filesystem::path sys_cpu_root,
                                 std::uint64_t page_size, int self_pid)
    : proc_(std::move(proc_root)),
      cpu_root_(std::move(sys_cpu_root)),
      page_size_(page_size != 0 ? page_size : static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))),
      self_pid_(self_pid != 0 ? self_pid : static_cast<int>(::getpid())) {}

std::optional<MemoryFigures> ProcSystemStats::memory() {
  auto text = read_file(proc_ / "meminfo");
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> total, available, swap_total, swap_free;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto parts = words(line);
    // "MemTotal:  16318424 kB"
    if (parts.size() < 2) continue;
    auto kib = parse_u64(parts[1]);
    if (!kib) continue;
    // The kernel's "kB" here means 1024 bytes.
    std::uint64_t bytes = *kib * 1024;
    if (parts[0] == "MemTotal:")
      total = bytes;
    else if (parts[0] == "MemAvailable:")
      available = bytes;
    else if (parts[0] == "SwapTotal:")
      swap_total = bytes;
    else if (parts[0] == "SwapFree:")
      swap_free = bytes;
  }
  // Only these two are required; a machine without swap lines still gets figures, with swap as
  // zero.
  if (!total || !available) return std::nullopt;
  MemoryFigures figures;
  figures.total_bytes = *total;
  // Available never exceeds total in a sane reading; clamping keeps used = total - available whole.
  figures.available_bytes = std::min(*available, *total);
  figures.swap_total_bytes = swap_total.value_or(0);
  // Clamped like the memory above, so total minus free cannot wrap below zero.
  figures.swap_free_bytes = std::min(swap_free.value_or(0), figures.swap_total_bytes);
  return figures;
}

std::optional<CpuTimes> ProcSystemStats::cpu_times() {
  auto text = read_file(proc_ / "stat");
  if (!text) return std::nullopt;
  std::optional<CpuTimes> times;
  std::size_t cpus = 0;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto parts = words(line);
    // The "cpu" line holds the machine's sums; "cpu0", "cpu1" and so on are only counted.
    if (parts.empty() || !parts[0].starts_with("cpu")) continue;
    if (parts[0] != "cpu") {
      ++cpus;
      continue;
    }
    // user nice system idle iowait irq softirq steal; guest time is counted in user already.
    if (parts.size() < 5) return std::nullopt;
    // Columns that the line lacks stay zero; the check above guarantees user to idle.
    std::uint64_t fields[8] = {};
    for (std::size_t i = 0; i < 8 && i + 1 < parts.size(); ++i) {
      auto value = parse_u64(parts[i + 1]);
      if (!value) return std::nullopt;
      fields[i] = *value;
    }
    CpuTimes summed;
    for (std::uint64_t field : fields) summed.total_ticks += field;
    // Idle and iowait are the time not worked: with 981 ticks in all, 800 idle and 20 iowait, 161
    // are busy.
    summed.busy_ticks = summed.total_ticks - fields[3] - fields[4];
    times = summed;
  }
  // Set after the loop because the per-CPU lines follow the sum line; at least 1, so callers can
  // divide by it.
  if (times) times->logical_cpus = cpus > 0 ? cpus : 1;
  return times;
}

std::vector<int> ProcSystemStats::process_ids() {
  auto listed = support::process::read_process_list(proc_);
  std::vector<int> ids;
  // An unreadable process list looks the same as an empty one.
  if (!listed) return ids;
  for (const auto& entry : *listed) ids.push_back(entry.pid);
  return ids;
}

std::optional<ProcessFigures> ProcSystemStats::process(int pid) {
  std::filesystem::path folder = proc_ / std::to_string(pid);
  auto stat = read_file(folder / "stat");
  auto statm = read_file(folder / "statm");
  // The process may end between the two reads, so both must have succeeded.
  if (!stat || !statm) return std::nullopt;
  // "pid (comm) state ppid ..."; comm may hold spaces and ")" itself.
  auto open = stat->find('(');
  // Searching from the end skips a ")" inside the name: "77 (odd ) name) S" gives "odd ) name".
  auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto fields = words(std::string_view(*stat).substr(close + 1));
  // fields[0] is the state; utime and stime are the 14th and 15th of the whole line.
  if (fields.size() < 13) return std::nullopt;
  // The state is the line's 3rd field and index 0 here, so the 14th field is index 11.
  auto user = parse_u64(fields[11]);
  auto system = parse_u64(fields[12]);
  auto pages = words(*statm);
  if (!user || !system || pages.size() < 2) return std::nullopt;
  // The first two statm columns are total and resident size in pages; 25 pages of 4096 bytes make
  // 102400.
  auto size = parse_u64(pages[0]);
  auto resident = parse_u64(pages[1]);
  if (!size || !resident) return std::nullopt;
  ProcessFigures figures;
  figures.pid = pid;
  // A process can put any bytes in its name, so it is converted before use as text.
  figures.name = support::from_utf8_lossy(stat->substr(open + 1, close - open - 1));
  figures.cpu_ticks = *user + *system;
  figures.resident_bytes = *resident * page_size_;
  figures.virtual_bytes = *size * page_size_;
  return figures;
}

std::optional<std::size_t> ProcSystemStats::physical_cores() {
  std::error_code error;
  std::filesystem::directory_iterator entries(cpu_root_, error);
  if (error) return std::nullopt;
  // Hyper-threads of one core share a pair and collapse into one; the package is needed because
  // core ids repeat between packages.
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;  // (package, core)
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::string name = entries->path().filename().string();
    // Accepts "cpu" followed only by digits, so "cpu12" passes and "cpufreq" or "cpuidle" does
    // not.
    if (name.size() < 4 || !name.starts_with("cpu") || !parse_u64(std::string_view(name).substr(3))) continue;
    auto core = trimmed_number(read_file(entries->path() / "topology" / "core_id"));
    auto package = trimmed_number(read_file(entries->path() / "topology" / "physical_package_id"));
    // A CPU folder without readable topology is skipped, not counted as a core.
    if (core && package) cores.emplace(*package, *core);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

// The kernel's own copy of the name, which gethostname(2) answers too; a trailing newline ends it.
std::optional<std::string> ProcSystemStats::host_name() {
  auto text = read_file(proc_ / "sys" / "kernel" / "hostname");
  if (!text) return std::nullopt;
  // Without a newline, find gives npos and substr keeps the whole text.
  std::string name = text->substr(0, text->find('\n'));
  if (name.empty() || !support::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace hesk::platform
