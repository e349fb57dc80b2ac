// tolvane-asr-gpu: whisper decoding on the GPU in a process of its own, so that a driver hang or
// crash cannot take the desktop program down. It speaks only frames on its standard streams.

#include <csignal>

#include "gpu-worker/worker_process.h"

int main() {
  // A desktop program that has gone away must end the loop through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return gpu_worker::run_worker_process(gpu_worker::machine_setup());
}
