#pragma once
// The messages the desktop program and the GPU worker exchange over the worker's standard
// streams: requests to the worker and its replies. Field order is wire order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "asr-core/asr_error.h"
#include "asr-core/decode_types.h"
#include "asr-core/local_asr_config.h"
#include "asr-core/local_asr_output.h"

namespace gpu_worker {

using asr_core::DictationLocalAsrConfig;

// The GPU a worker decodes on.
struct DeviceInfo {
  asr_core::GpuBackend backend = asr_core::GpuBackend::Vulkan;
  std::uint32_t index = 0;
  std::string name;
  std::uint64_t vram_mb = 0;
  bool discrete = false;

  bool operator==(const DeviceInfo&) const = default;
};

struct Prewarm {
  DictationLocalAsrConfig config;
};
struct Transcribe {
  std::uint64_t id = 0;
  std::vector<float> pcm;
  DictationLocalAsrConfig config;
};
struct Shutdown {};

using ToWorker = std::variant<Prewarm, Transcribe, Shutdown>;

struct Ready {
  DeviceInfo device;
};
struct NoGpu {
  std::string reason;
};
struct Prewarmed {
  std::uint64_t load_ms = 0;
};
struct Done {
  std::uint64_t id = 0;
  asr_core::LocalAsrOutput output;
};
struct Failed {
  std::uint64_t id = 0;
  asr_core::AsrError error;
};

using FromWorker = std::variant<Ready, NoGpu, Prewarmed, Done, Failed>;

}  // namespace gpu_worker
