// Starting a child with posix_spawn: glibc runs it with vfork semantics and reports a failed
// exec (or a failed file action such as the working-folder change) as the call's own error,
// so "program not found" is an error of spawn and not a child that exits with 127. Nothing of
// ours runs between fork and exec.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/base/result.h"
#include "support/process/child.h"
#include "support/process/detail/child_state.h"
#include "support/process/detail/pidfd.h"

extern char** environ;

namespace support::process {
namespace {

// The search path when the child's environment has no PATH (what exec*p uses then).
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

std::string os_error(int error_number) { return detail::os_error_text(error_number); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::vector<std::string> parent_environment() {
  // The environment is only written before any thread starts (the .env loader), so reading it
  // here races with nobody.
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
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

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  bool attributes_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

// One standard stream: the parent's end (when piped) and the file action for the child.
struct StreamPlan {
  detail::UniqueFd parent_end;
  detail::UniqueFd child_end;  // kept open until posix_spawn has returned
};

support::Result<StreamPlan> plan_stream(Stdio mode, int target, bool child_reads, posix_spawn_file_actions_t& actions) {
  StreamPlan plan;
  int rc = 0;
  switch (mode) {
    case Stdio::Inherit: return plan;
    case Stdio::Null:
      rc = posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
      if (rc != 0) return std::unexpected(os_error(rc));
      return plan;
    case Stdio::Piped: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
      detail::UniqueFd read_end(ends[0]);
      detail::UniqueFd write_end(ends[1]);
      plan.parent_end = child_reads ? std::move(write_end) : std::move(read_end);
      // Above 2, so that no dup2 below has the same number on both sides (which would keep
      // close-on-exec) and no stream's wiring overwrites another's source.
      auto lifted = detail::lift_above_stdio(child_reads ? std::move(read_end) : std::move(write_end));
      if (!lifted) return std::unexpected(os_error(lifted.error()));
      plan.child_end = std::move(*lifted);
      rc = posix_spawn_file_actions_adddup2(&actions, plan.child_end.get(), target);
      if (rc != 0) return std::unexpected(os_error(rc));
      return plan;
    }
  }
  return plan;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

support::Result<Child> spawn(const Command& command, std::shared_ptr<Clock> clock) {
  std::vector<std::string> env = command.environment(parent_environment());
  TRY(check_text(command));
  TRY_ASSIGN(auto program, resolve_program(command.program(), env));

  if (const auto& folder = command.working_folder()) {
    // Checked here so the message can say which path failed; posix_spawn checks it again.
    struct stat info {};
    if (::stat(folder->c_str(), &info) != 0) {
      return std::unexpected("working folder " + folder->string() + ": " + os_error(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
      return std::unexpected("working folder " + folder->string() + ": " + os_error(ENOTDIR));
    }
  }

  SpawnSetup setup;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return std::unexpected(os_error(rc));
  setup.attributes_ready = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return std::unexpected(os_error(rc));
  }
  setup.actions_ready = true;

  // Own process group (tree kill), no blocked signals and default dispositions: a child must not
  // inherit a SIGPIPE blocked for one write or any signal this program ignores.
  sigset_t none;
  sigemptyset(&none);
  sigset_t every;
  sigfillset(&every);
  sigdelset(&every, SIGKILL);
  sigdelset(&every, SIGSTOP);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &every);

  TRY_ASSIGN(auto in, plan_stream(command.stdin_wiring(), STDIN_FILENO, true, setup.actions));
  TRY_ASSIGN(auto out, plan_stream(command.stdout_wiring(), STDOUT_FILENO, false, setup.actions));
  TRY_ASSIGN(auto err, plan_stream(command.stderr_wiring(), STDERR_FILENO, false, setup.actions));

  if (const auto& folder = command.working_folder()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, folder->c_str()); rc != 0) {
      return std::unexpected(os_error(rc));
    }
  }
  // Descriptors that another library opened without close-on-exec stay out of the child.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
    return std::unexpected(os_error(rc));
  }

  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.program());
  argv_texts.insert(argv_texts.end(), command.arguments().begin(), command.arguments().end());
  auto argv = pointers_to(argv_texts);
  auto envp = pointers_to(env);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error(rc));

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
