// A program that starts children through this library, for the tests of what happens to them
// when it ends: it starts the child helper with the given steps, prints the child's pid and a
// newline, then blocks until killed.
//
//   spawner_helper <child helper> tied|outlive <steps...>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/process/child.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string how = argv[2];
  support::process::Command command(argv[1]);
  command.args(std::vector<std::string>(argv + 3, argv + argc))
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Null);
  if (how == "outlive") command.outlive_parent();
  auto child = support::process::spawn(command);
  if (!child) {
    std::fprintf(stderr, "spawner_helper: %s\n", child.error().c_str());
    return 65;
  }
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
