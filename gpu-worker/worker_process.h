#pragma once
// The worker program around the request loop: logging to standard error, the loop on standard
// input and output, and the whisper wrapper as its decoder.

#include "gpu-worker/worker_loop.h"

namespace gpu_worker {

// The decoder the worker runs: the whisper wrapper on the given GPU, sampling greedily.
std::unique_ptr<WorkerDecoder> make_whisper_decoder(asr_core::ComputeDevice device);

// The machine's checks and decoder: AVX2, the Vulkan loader, the whisper wrapper.
WorkerSetup machine_setup();

// Installs logging and runs the loop on file descriptors 0 and 1; the process exit status.
int run_worker_process(const WorkerSetup& setup);

}  // namespace gpu_worker
