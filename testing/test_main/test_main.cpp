// The entry of every test executable. Before anything runs:
// - proxy variables are cleared, so no case, and no child program a case starts, sends a request
//   through a proxy by accident;
// - the run gets a private folder of its own, made in the temporary folder it was given (TMPDIR,
//   unless too long for the sockets cases make below it; else /tmp): TMPDIR (and GoogleTest's
//   TEST_TMPDIR) point at it, HOME and the XDG data, config, cache and state folders at home/ in
//   it, so no case writes into the home of whoever runs the tests (a developer's real program
//   would later read, or upload, what a test left there) or leaves files in the machine's
//   temporary folder.
// After the cases, whatever still runs with its home in that folder (a program a case started,
// and what that one started) is ended, and the folder is removed with all that was left in it.
// This is done here rather than as a test property, so a case run by hand is covered as well.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "testing/leftover_processes/leftover_processes.h"

namespace {

// Unix socket paths hold at most 107 bytes, and cases make sockets a few folders below the
// temporary folder (an instance socket below a test's own folder, a test bus's): a given folder
// longer than this leaves them no room, and the private folder goes into /tmp instead.
constexpr std::size_t kMaxTemporaryRoot = 46;

std::filesystem::path temp_root() {
  const char* tmpdir = ::getenv("TMPDIR");
  if (tmpdir && tmpdir[0] == '/' && std::string_view(tmpdir).size() <= kMaxTemporaryRoot) return tmpdir;
  return "/tmp";
}

// Set to the private folder by the process that made it. A test executable started again by one of
// its own cases (a death test, a helper child) finds it and keeps it: only its maker removes it.
constexpr const char* kPrivateFolderVariable = "TOLVANE_TEST_PRIVATE_FOLDER";
// Failure guard for what a run left running to die once killed.
constexpr std::chrono::seconds kLeftoverGuard{10};

struct PrivateFolder {
  std::filesystem::path path;  // empty when none could be made (then the run stops)
  bool made_here = false;
};

PrivateFolder private_folder() {
  if (const char* inherited = ::getenv(kPrivateFolderVariable); inherited && std::filesystem::is_directory(inherited)) {
    return {inherited, false};
  }
  // A short name, for the sockets below it.
  std::string pattern = (temp_root() / "t-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const std::filesystem::path folder(pattern);
  const std::filesystem::path home = folder / "home";
  // Other users may pass through, as through /tmp (a case that drops to another user reads the
  // folders it opened to it); the home stays this user's alone.
  if (::chmod(folder.c_str(), 0711) != 0 || ::mkdir(home.c_str(), 0700) != 0) return {};
  const struct {
    const char* name;
    const char* below;
  } folders[] = {{"XDG_DATA_HOME", ".local/share"},
                 {"XDG_CONFIG_HOME", ".config"},
                 {"XDG_CACHE_HOME", ".cache"},
                 {"XDG_STATE_HOME", ".local/state"}};
  ::setenv(kPrivateFolderVariable, folder.c_str(), 1);
  ::setenv("TMPDIR", folder.c_str(), 1);
  ::setenv("TEST_TMPDIR", folder.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& entry : folders) ::setenv(entry.name, (home / entry.below).c_str(), 1);
  return {folder, true};
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  const PrivateFolder folder = private_folder();
  if (folder.path.empty()) {
    std::perror("test main: no private folder could be made");
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (folder.made_here) {
    // Ending what still runs may end a session bus this process is still connected to (a desktop
    // some cases share and never stop), and GLib answers a lost session bus with SIGTERM to the
    // process: the run is over, and the folder must still go.
    std::signal(SIGTERM, SIG_IGN);
    const test_processes::Ended ended = test_processes::end_processes_homed_in(folder.path, kLeftoverGuard);
    if (ended.count > 0) {
      std::fprintf(stderr, "test main: %zu process(es) started by the tests still ran at the end; ended them\n",
                   ended.count);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder.path, ignored);
  }
  return status;
}
