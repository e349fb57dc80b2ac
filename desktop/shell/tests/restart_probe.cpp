// A program for the restart test: its first run opens a descriptor, leaves a marker file and
// replaces itself through reexecute_program; the second run prints its arguments and the
// descriptors it was handed, so the test sees what the new run got.
//
//   restart_probe MARKER [ARGS...]

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/shell/events/shutdown.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::filesystem::path marker = argv[1];
  if (!std::filesystem::exists(marker)) {
    std::ofstream(marker) << "first run";
    // Without close-on-exec, as a library's socket may be.
    if (::open("/dev/null", O_RDONLY) < 0) return 3;
    std::string reason = hesk::shell::reexecute_program();
    std::fprintf(stderr, "restart failed: %s\n", reason.c_str());
    return 4;
  }
  std::string line = "restarted";
  for (int i = 2; i < argc; ++i) line += std::string(" ") + argv[i];
  line += " | fds";
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) == own) continue;
      line += " " + name;
    }
    ::closedir(fds);
  }
  std::printf("%s\n", line.c_str());
  return 0;
}
