#include "support/process/process_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <system_error>

#include "support/base/result.h"
#include "support/process/detail/unique_fd.h"

namespace support::process {
namespace {

std::optional<int> parse_pid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// Plain read(2): a /proc file whose process ends after the open fails its read with ESRCH, and
// a stream reading through istreambuf_iterator throws on that instead of reporting it.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// /proc/N/stat reads "pid (comm) state ppid ..."; comm may hold spaces and ")" itself, so the
// fields are counted from the last ")".
int parent_from_stat(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  // " S 1234 ..."
  auto skip_spaces = [&rest] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skip_spaces();
  if (rest.empty()) return 0;
  rest.remove_prefix(1);  // the state letter
  skip_spaces();
  auto end = rest.find(' ');
  return parse_pid(rest.substr(0, end)).value_or(0);
}

// The fields after "(comm)", split on spaces: [0] is the state, [19] the start time.
std::vector<std::string_view> fields_after_name(std::string_view stat) {
  std::vector<std::string_view> out;
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    while (!stat.empty() && stat.front() == ' ') stat.remove_prefix(1);
    auto end = stat.find(' ');
    if (!stat.empty()) out.push_back(stat.substr(0, end));
    if (end == std::string_view::npos) break;
    stat.remove_prefix(end);
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(int pid, const std::filesystem::path& proc_root) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_small_file(proc_root / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  const std::vector<std::string_view> fields = fields_after_name(*stat);
  // Field 22 of the file; a zombie has ended and runs nothing any more.
  constexpr std::size_t kStartTime = 19;
  if (fields.size() <= kStartTime || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  std::uint64_t ticks = 0;
  const std::string_view text = fields[kStartTime];
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return ticks;
}

support::Result<std::vector<ProcessEntry>> read_process_list(const std::filesystem::path& proc_root) {
  std::error_code error;
  std::filesystem::directory_iterator folders(proc_root, error);
  if (error) {
    return std::unexpected("cannot list " + proc_root.string() + ": " + detail::os_error_text(error.value()));
  }
  std::vector<ProcessEntry> out;
  // Stepping with an error code: the range-for form throws when a step fails. A failed step
  // (the folder changes under us) ends the listing with what was read so far.
  for (; !error && folders != std::filesystem::directory_iterator(); folders.increment(error)) {
    const auto& folder = *folders;
    auto pid = parse_pid(folder.path().filename().string());
    if (!pid) continue;
    auto comm = read_small_file(folder.path() / "comm");
    if (!comm) continue;  // the process ended meanwhile
    ProcessEntry entry;
    entry.pid = *pid;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    entry.name = std::move(*comm);
    if (auto stat = read_small_file(folder.path() / "stat")) entry.parent_pid = parent_from_stat(*stat);
    std::error_code link_error;
    auto target = std::filesystem::read_symlink(folder.path() / "exe", link_error);
    if (!link_error && !target.empty()) entry.exe_path = std::move(target);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

std::vector<ProcessEntry> find_by_name(const std::vector<ProcessEntry>& processes, std::string_view name) {
  std::vector<ProcessEntry> out;
  std::copy_if(processes.begin(), processes.end(), std::back_inserter(out),
               [name](const ProcessEntry& entry) { return entry.name == name; });
  return out;
}

}  // namespace support::process
