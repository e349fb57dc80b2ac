// A test-only build of the worker that decodes on a registered fake GPU device and reports it as
// the probed GPU, so the worker's GPU path runs on machines without one. Never installed.

#include <csignal>

#include "ggml-compat/fake-devices/fake_devices.h"
#include "gpu-worker/gpu_probe.h"
#include "gpu-worker/worker_process.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  ggml_fake_devices::DeviceConfig config;
  config.name = "FakeGPU0";
  ggml_fake_devices::register_device(config);
  gpu_worker::WorkerSetup setup = gpu_worker::machine_setup();
  setup.has_avx2 = [] { return true; };
  setup.probe = [] {
    return std::optional<gpu_worker::DeviceInfo>(
        gpu_worker::DeviceInfo{asr_core::GpuBackend::Vulkan, 0, "Fake GPU", 8192, true});
  };
  return gpu_worker::run_worker_process(setup);
}
