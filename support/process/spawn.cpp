// Starting a child with fork and exec. posix_spawn cannot ask the kernel to end the child with
// its parent (PR_SET_PDEATHSIG), so the child's set-up is ours: between fork and exec it makes
// only system calls on data prepared before the fork. A failed exec (or a failed set-up step
// such as the working-folder change) comes back through a close-on-exec pipe as the spawn's own
// error, so "program not found" is an error of spawn and not a child that exits with 127.
//
// The kernel sends the parent-death signal when the *thread* that forked ends, not the process,
// so every fork runs on one thread that lives as long as the program.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>

#include "support/base/env.h"
#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/process/child.h"
#include "support/process/detail/child_state.h"
#include "support/process/detail/pidfd.h"

namespace support::process {
namespace {

// The search path when the child's environment has no PATH (what exec*p uses then).
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

std::string os_error(int error_number) { return detail::os_error_text(error_number); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The program's environment as it reads it, values loaded from .env files included, so a child
// sees what the program sees.
std::vector<std::string> parent_environment() {
  std::vector<std::string> out;
  for (const auto& [name, value] : Env::process().vars()) out.push_back(name + "=" + value);
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program without "/" is looked up on the child's PATH (or /bin:/usr/bin without one), like
// exec*p; an empty entry means the parent's working folder. Anything else is a path, taken from
// the parent's working folder, not the child's.
support::Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::unexpected(os_error(ENOENT));
  if (program.find('/') != std::string::npos) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(program, error);
    if (error) return std::unexpected(os_error(error.value()));
    return absolute.string();
  }
  std::string_view search = kDefaultSearchPath;
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) search = std::string_view(entry).substr(5);
  }
  bool found_but_not_runnable = false;
  while (true) {
    auto colon = search.find(':');
    std::string_view folder = search.substr(0, colon);
    std::string candidate = folder.empty() ? program : std::string(folder) + "/" + program;
    if (is_executable_file(candidate)) {
      // Made absolute here: the child changes its working folder before the exec.
      std::error_code error;
      auto absolute = std::filesystem::absolute(candidate, error);
      return error ? candidate : absolute.string();
    }
    if (::access(candidate.c_str(), F_OK) == 0) found_but_not_runnable = true;
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::unexpected(os_error(found_but_not_runnable ? EACCES : ENOENT));
}

support::Result<> check_text(const Command& command) {
  if (has_nul(command.program())) return std::unexpected("program name holds a NUL byte");
  for (const auto& arg : command.arguments()) {
    if (has_nul(arg)) return std::unexpected("argument holds a NUL byte");
  }
  for (const auto& [name, value] : command.environment_changes()) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      return std::unexpected("invalid environment variable name \"" + name + "\"");
    }
    if (value && has_nul(*value)) {
      return std::unexpected("environment variable " + name + " holds a NUL byte");
    }
  }
  if (auto folder = command.working_folder(); folder && has_nul(folder->native())) {
    return std::unexpected("working folder holds a NUL byte");
  }
  return {};
}

// How one standard stream of the child is wired: nothing to do, /dev/null, or a pipe end.
struct StreamPlan {
  Stdio mode = Stdio::Inherit;
  detail::UniqueFd parent_end;
  detail::UniqueFd child_end;  // kept open until the child has exec'd
};

support::Result<StreamPlan> plan_stream(Stdio mode, bool child_reads) {
  StreamPlan plan;
  plan.mode = mode;
  if (mode != Stdio::Piped) return plan;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  detail::UniqueFd read_end(ends[0]);
  detail::UniqueFd write_end(ends[1]);
  plan.parent_end = child_reads ? std::move(write_end) : std::move(read_end);
  // Above 2, so that no dup2 in the child has the same number on both sides (which would keep
  // close-on-exec) and no stream's wiring overwrites another's source.
  auto lifted = detail::lift_above_stdio(child_reads ? std::move(read_end) : std::move(write_end));
  if (!lifted) return std::unexpected(os_error(lifted.error()));
  plan.child_end = std::move(*lifted);
  return plan;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, made before the fork: after it only system calls run.
struct ForkPlan {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* folder = nullptr;
  bool dies_with_parent = true;
  pid_t parent = 0;
  std::optional<mode_t> mask;
  const StreamPlan* streams[3] = {nullptr, nullptr, nullptr};
  int report_fd = -1;    // write end of the exec-error pipe, close-on-exec
  long fd_limit = 1024;  // sysconf is no call for the child
};

[[noreturn]] void child_fail(int report_fd, int error_number) {
  [[maybe_unused]] auto written = ::write(report_fd, &error_number, sizeof error_number);
  ::_exit(127);
}

// Closes every descriptor from 3 up but `keep`; `limit` bounds the loop on kernels before 5.9,
// which have no close_range.
void close_all_but(int keep, long limit) {
  const bool below = keep <= 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
  const bool above = ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
  if (below && above) return;
  for (long fd = 3; fd < limit; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

// Runs in the child between fork and exec.
[[noreturn]] void child_main(const ForkPlan& plan) {
  if (plan.dies_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.report_fd, errno);
    // The parent may have ended before the request took effect.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Own process group (tree kill).
  if (::setpgid(0, 0) != 0) child_fail(plan.report_fd, errno);
  if (plan.mask) ::umask(*plan.mask);
  // Default dispositions: a child must not inherit any signal this program ignores.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  for (int target = 0; target < 3; ++target) {
    const StreamPlan& stream = *plan.streams[target];
    if (stream.mode == Stdio::Null) {
      int fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (fd < 0) child_fail(plan.report_fd, errno);
      if (fd != target) {
        if (::dup2(fd, target) < 0) child_fail(plan.report_fd, errno);
        ::close(fd);
      }
    } else if (stream.mode == Stdio::Piped) {
      if (::dup2(stream.child_end.get(), target) < 0) child_fail(plan.report_fd, errno);
    }
  }
  if (plan.folder != nullptr && ::chdir(plan.folder) != 0) child_fail(plan.report_fd, errno);
  // Descriptors that another library opened without close-on-exec stay out of the child.
  close_all_but(plan.report_fd, plan.fd_limit);
  // No blocked signals: a child must not inherit a SIGPIPE blocked for one write.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan.report_fd, errno);
}

// Forks and execs; the pid, or the errno of the step that failed (the child is reaped then).
std::expected<pid_t, int> fork_and_exec(ForkPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  detail::UniqueFd report_read(report[0]);
  detail::UniqueFd report_write(report[1]);
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();
  if (const long limit = ::sysconf(_SC_OPEN_MAX); limit > 0) plan.fd_limit = limit;

  // Every signal blocked across the fork, so no handler of ours runs in the child before the
  // child has put the dispositions back to their defaults.
  sigset_t every;
  sigset_t previous;
  sigfillset(&every);
  ::pthread_sigmask(SIG_SETMASK, &every, &previous);
  // _Fork: no fork handlers of any library run, in the child or here.
  const pid_t pid = ::_Fork();
  if (pid == 0) child_main(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(fork_error);
  report_write.reset();

  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;  // closed by the exec
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(got == static_cast<ssize_t>(sizeof child_error) ? child_error : EIO);
}

// The one long-lived thread every fork runs on (see the top of the file). Never destroyed, like
// the other process-wide services, so no static destructor races it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  std::expected<pid_t, int> run(const ForkPlan& plan) {
    std::packaged_task<std::expected<pid_t, int>()> task([&plan] { return fork_and_exec(plan); });
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        try {
          (void)spawn_thread("child-spawner", [this] { serve(); });
          started_ = true;
        } catch (...) {
          // No thread: the caller's thread forks this time; its child then ends with that thread.
        }
      }
      if (!started_) return fork_and_exec(plan);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    // A fork and an exec (or its failure), which take no longer than the kernel needs.
    return done.get();
  }

 private:
  void serve() {
    for (;;) {
      std::packaged_task<std::expected<pid_t, int>()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<std::expected<pid_t, int>()>> tasks_;
  bool started_ = false;
};

}  // namespace

support::Result<Child> spawn(const Command& command, std::shared_ptr<Clock> clock) {
  std::vector<std::string> env = command.environment(parent_environment());
  TRY(check_text(command));
  TRY_ASSIGN(auto program, resolve_program(command.program(), env));

  if (const auto& folder = command.working_folder()) {
    // Checked here so the message can say which path failed; the child changes to it again.
    struct stat info {};
    if (::stat(folder->c_str(), &info) != 0) {
      return std::unexpected("working folder " + folder->string() + ": " + os_error(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
      return std::unexpected("working folder " + folder->string() + ": " + os_error(ENOTDIR));
    }
  }

  TRY_ASSIGN(auto in, plan_stream(command.stdin_wiring(), true));
  TRY_ASSIGN(auto out, plan_stream(command.stdout_wiring(), false));
  TRY_ASSIGN(auto err, plan_stream(command.stderr_wiring(), false));

  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.program());
  argv_texts.insert(argv_texts.end(), command.arguments().begin(), command.arguments().end());
  auto argv = pointers_to(argv_texts);
  auto envp = pointers_to(env);

  ForkPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  if (const auto& folder = command.working_folder()) plan.folder = folder->c_str();
  plan.dies_with_parent = command.dies_with_parent();
  plan.mask = command.file_mask();
  plan.streams[0] = &in;
  plan.streams[1] = &out;
  plan.streams[2] = &err;
  auto started = Spawner::instance().run(plan);
  if (!started) return std::unexpected(os_error(started.error()));
  const pid_t pid = *started;

  auto state = std::make_unique<Child::State>();
  state->pid = pid;
  // Not reaped yet, so the pid still names our child. Without pidfds, waits fall back to
  // looking on a short period.
  state->pidfd = detail::UniqueFd(detail::open_pidfd(pid));
  state->clock = clock;
  if (in.parent_end.valid()) state->stdin_pipe.emplace(std::move(in.parent_end), clock);
  if (out.parent_end.valid()) state->stdout_pipe.emplace(std::move(out.parent_end), clock);
  if (err.parent_end.valid()) state->stderr_pipe.emplace(std::move(err.parent_end), clock);
  return Child(std::move(state));
}

}  // namespace support::process
