#pragma once
// Runs the benchmark's own program again in a fresh process (/proc/self/exe) with the given
// arguments, for the benchmarks whose every sample needs a new process.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bench {

// The child's standard output, or empty when it could not start or ended with a failure.
inline std::string run_self(const char* program, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) {
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  return text;
}

}  // namespace bench
