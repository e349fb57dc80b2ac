#include "testing/leftover_processes/leftover_processes.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace test_processes {
namespace {

// The value of HOME in the environment `pid` was started with; none when it has no HOME, has
// ended (a zombie's environment reads empty), or is another user's.
std::optional<std::string> home_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t begin = 0;
  while (begin < environment.size()) {
    std::size_t end = environment.find('\0', begin);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(begin, 5, "HOME=") == 0) return environment.substr(begin + 5, end - begin - 5);
    begin = end + 1;
  }
  return std::nullopt;
}

bool inside(const std::string& home, const std::string& folder) {
  return home == folder ||
         (home.size() > folder.size() && home.compare(0, folder.size(), folder) == 0 && home[folder.size()] == '/');
}

std::vector<std::string> processes_homed_in(const std::string& folder) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (std::filesystem::directory_iterator entries("/proc", error), end; !error && entries != end;
       entries.increment(error)) {
    const std::string pid = entries->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    if (auto home = home_of(pid); home && inside(*home, folder)) found.push_back(pid);
  }
  return found;
}

}  // namespace

Ended end_processes_homed_in(const std::filesystem::path& folder, std::chrono::milliseconds guard) {
  std::string normal = folder.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  Ended ended;
  if (normal.empty() || normal == "/") return ended;
  const auto deadline = std::chrono::steady_clock::now() + guard;
  // Killed ones may have started others before the signal landed: look again until none is left.
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ended.all_gone = processes_homed_in(normal).empty();
      return ended;
    }
    std::vector<pollfd> dying;
    for (const std::string& pid : processes_homed_in(normal)) {
      // A descriptor of the process itself, so the signal cannot reach another that took its number.
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(pid.c_str()), 0));
      if (fd < 0) continue;
      // Still the process that was found (its number may have been taken before the descriptor).
      auto home = home_of(pid);
      if (!home || !inside(*home, normal) || ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
        ::close(fd);
        continue;
      }
      dying.push_back(pollfd{fd, POLLIN, 0});
    }
    if (dying.empty()) return ended;
    ended.count += dying.size();
    // A process's descriptor reads as ready once it has ended; poll() passes over closed ones.
    std::size_t left = dying.size();
    while (left > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      if (::poll(dying.data(), dying.size(), static_cast<int>(wait)) < 0 && errno != EINTR) break;
      for (pollfd& entry : dying) {
        if (entry.fd < 0 || entry.revents == 0) continue;
        ::close(entry.fd);
        entry.fd = -1;
        --left;
      }
    }
    for (const pollfd& entry : dying) {
      if (entry.fd >= 0) ::close(entry.fd);
    }
    if (left > 0) {
      ended.all_gone = false;
      return ended;
    }
  }
}

}  // namespace test_processes
