#include "testing/xserver/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

namespace test_xserver {
namespace {

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace

bool XServer::available() { return !find_on_path("Xvfb").empty(); }

bool XServer::nested_available() { return available() && !find_on_path("Xephyr").empty(); }

support::Result<std::unique_ptr<XServer>> XServer::start() {
  const std::string xvfb = find_on_path("Xvfb");
  if (xvfb.empty()) return std::unexpected(std::string("Xvfb is not installed (run scripts/install-deps)"));
  return launch("Xvfb", {xvfb, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset", "-nocursor"}, {});
}

support::Result<std::unique_ptr<XServer>> XServer::start_nested(const std::string& outer_display) {
  const std::string xephyr = find_on_path("Xephyr");
  if (xephyr.empty()) return std::unexpected(std::string("Xephyr is not installed (run scripts/install-deps)"));
  // Its window sits at the outer screen's corner; what the outer server sends it (pointer in
  // it) arrives as the nested server's own keyboard and pointer. No host grab: the outer
  // keyboard stays the test's.
  return launch("Xephyr", {xephyr, "-screen", "1024x768x24", "-nolisten", "tcp", "-noreset", "-no-host-grab"},
                {"DISPLAY=" + outer_display});
}

support::Result<std::unique_ptr<XServer>> XServer::launch(const std::string& name, std::vector<std::string> args,
                                                          std::vector<std::string> env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed: ") + std::strerror(errno));
  // The child's end is dup'ed to a fixed number without close-on-exec.
  constexpr int kChildFd = 3;
  args.insert(args.begin() + 1, {"-displayfd", std::to_string(kChildFd)});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("fork failed: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. A test process that dies without its
    // destructors (a crash, a kill on time-out) takes its server along.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(fds[1], kChildFd) < 0) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::unique_ptr<XServer> server(new XServer(pid, ""));

  // The server writes the display number and a newline once it accepts connections.
  std::string number;
  const auto guard_end = std::chrono::steady_clock::now() + kStartGuard;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(guard_end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fds[0]);
      return std::unexpected(name + " did not report its display in time");
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fds[0]);
      return std::unexpected(name + " ended before reporting its display");
    }
    number.append(buffer, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  number.resize(number.find('\n'));
  server->display_ = ":" + number;
  return server;
}

void XServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Xvfb ends promptly on SIGTERM; a server that does not is killed after the guard.
  const auto guard_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= guard_end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 5);  // a bounded real wait for the child to end
  }
  pid_ = -1;
}

bool XServer::running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

XServer::~XServer() { stop(); }

}  // namespace test_xserver
