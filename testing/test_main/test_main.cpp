// The entry of every test executable. Before anything runs:
// - proxy variables are cleared, so no case, and no child program a case starts, sends a request
//   through a proxy by accident;
// - HOME and the XDG data, config, cache and state folders point into a private folder made for
//   this run and removed after it, so no case writes into the home of whoever runs the tests (a
//   developer's real program would later read, or upload, what a test left there).
// This is done here rather than as a test property, so a case run by hand is covered as well.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::filesystem::path temp_root() {
  const char* tmpdir = ::getenv("TMPDIR");
  if (tmpdir && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

// Set to the private home by the process that made it. A test executable started again by one of
// its own cases (a death test, a helper child) finds it and keeps it: only its maker removes it.
constexpr const char* kPrivateHomeVariable = "TOLVANE_TEST_PRIVATE_HOME";

struct PrivateHome {
  std::filesystem::path path;  // empty when none could be made (then the run stops)
  bool made_here = false;
};

PrivateHome private_home() {
  if (const char* inherited = ::getenv(kPrivateHomeVariable); inherited && std::filesystem::is_directory(inherited)) {
    return {inherited, false};
  }
  std::string pattern = (temp_root() / "tolvane-test-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const std::filesystem::path home(pattern);
  const struct {
    const char* name;
    const char* below;
  } folders[] = {{"XDG_DATA_HOME", ".local/share"},
                 {"XDG_CONFIG_HOME", ".config"},
                 {"XDG_CACHE_HOME", ".cache"},
                 {"XDG_STATE_HOME", ".local/state"}};
  ::setenv(kPrivateHomeVariable, home.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& folder : folders) ::setenv(folder.name, (home / folder.below).c_str(), 1);
  return {home, true};
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  const PrivateHome home = private_home();
  if (home.path.empty()) {
    std::perror("test main: no private home folder could be made");
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (home.made_here) {
    std::error_code ignored;
    std::filesystem::remove_all(home.path, ignored);
  }
  return status;
}
