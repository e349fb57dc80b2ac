// whisper-cli: transcribes audio files with a whisper model and writes text and JSON results.

#include "whisper-compat/cli/cli_run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return whisper_cli::run_cli(args, stdout, stderr, std::getenv("WHISPER_ARG_DEVICE"));
}
