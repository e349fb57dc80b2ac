// Test-only fake accelerator devices: GPU, integrated-GPU and accelerator devices with chosen
// names that register with ggml's back-end registry and compute with the CPU kernels.
//
// Each fake device has its own buffer type which, unless configured as host memory, the CPU
// and the scheduler treat as device memory: graphs really split between a fake back end and
// the CPU, and inputs are really copied across. A fake back end refuses (GGML_STATUS_FAILED) a
// graph that reads memory it could not read on real hardware, so a scheduling mistake shows up
// as a failed computation rather than as a silently correct result.
#pragma once

#include "ggml-backend.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ggml_fake_devices {

struct DeviceConfig {
  enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
  std::string name = "FakeGPU0";
  std::string description = "Fake GPU";
  // Devices with the same registry name share one registry.
  std::string registry_name = "FakeGPU";
  std::string device_id;  // empty: no PCI id
  size_t memory_total = size_t{8} << 30;
  size_t memory_free = size_t{6} << 30;
  // The registry answers "ggml_backend_set_n_threads" (as CPU-like registries do; GPU ones do not).
  bool answers_set_n_threads = false;
  // Buffers are host memory, and the device reads host buffers too (like an integrated GPU).
  bool host_memory = false;
  // ggml_backend_dev_init gives NULL.
  bool fails_init = false;
  size_t max_buffer_size = SIZE_MAX;
  std::vector<enum ggml_op> unsupported_ops;
  // ggml_backend_dev_offload_op is true for ops with at least this many rows (ne[1]); 0: never.
  int64_t offload_min_rows = 0;
};

// What a device's back ends and buffers have done since it was registered.
struct DeviceStats {
  int backends_created = 0;
  int graph_computes = 0;    // graphs computed successfully
  int nodes_computed = 0;    // nodes of those graphs, views included
  int refused_graphs = 0;    // graphs that read unreadable memory or an unsupported op
  size_t bytes_written = 0;  // host bytes copied into its buffers
  size_t bytes_read = 0;     // bytes copied out of its buffers to the host
  int n_threads = 0;         // last thread count set through the registry (0: never set)
};

// Registers a new fake device (and its registry, the first time a registry name is used).
ggml_backend_dev_t register_device(const DeviceConfig& config);

DeviceStats stats(ggml_backend_dev_t device);

// Removes every fake device and registry from ggml's registry and frees them. Back ends and
// buffers of fake devices must be freed first.
void reset();

}  // namespace ggml_fake_devices
