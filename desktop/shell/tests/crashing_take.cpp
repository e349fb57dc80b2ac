// A program for the crash-recovery tests: it starts a take whose audio goes to the recovery tap
// in APP_DATA_ROOT (the local application-data folder), feeds it SECONDS of a known tone, prints
// "recording" once every byte of it is in the tap file, and then records on until it is killed
// (or its standard input ends). The test kills it with SIGKILL, as a crash would end the program.
//
//   crashing_take APP_DATA_ROOT SECONDS

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/paths/fixed_folder_provider.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/tests/crash_take_tone.h"
#include "support/base/spawn_thread.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  namespace shell = hesk::shell;
  shell::testing::AppFixture fx;
  auto folders = std::make_shared<hesk::core::FixedFolderProvider>();
  folders->local_app_data_folder = std::filesystem::path(argv[1]);
  auto environment = std::make_shared<shell::ShellEnvironment>();
  environment->folders = folders;
  fx.states->manage(environment);

  const int seconds = std::stoi(argv[2]);
  shell::begin_in_progress_recording(fx.app, "crashed-take");
  if (!shell::in_progress_active()) return 3;
  auto channel = support::unbounded_channel<hesk::recorder::Chunk>();
  auto drain = support::spawn_thread("drain", [receiver = std::move(channel.receiver)]() mutable {
    shell::run_dictation_audio_drain(std::move(receiver), "crashed-take", 16000);
  });
  for (int second = 0; second < seconds; ++second) (void)channel.sender.send(shell::testing::crash_take_tone_second());

  const auto tap_file = shell::in_progress_pcm_path(shell::recovery_app_data(fx.app));
  const std::uintmax_t expected = static_cast<std::uintmax_t>(seconds) * shell::kPcmBytesPerSecond;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code error;
  while (std::filesystem::file_size(tap_file, error) < expected || error) {
    if (std::chrono::steady_clock::now() > give_up) ::_exit(4);
    std::this_thread::yield();
  }
  std::printf("recording\n");
  std::fflush(stdout);
  // Still recording: the sender stays open until the program is killed.
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  ::_exit(5);  // the drain still waits on the open channel
}
