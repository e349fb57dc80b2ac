#pragma once
// How and where a whisper decode runs: the decode profile chosen per decode, the compute device
// an engine is created for, and the GPU back end a worker reports. The numeric values are what
// the GPU worker's frames carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/env.h"

namespace asr_core {

enum class DecodeProfile : std::uint8_t { Accuracy = 0, Realtime = 1 };

inline constexpr std::string_view kDecodeProfileVariable = "TOLVANE_DICTATION_DECODE_PROFILE";

// "Accuracy" or "Realtime".
std::string_view display(DecodeProfile profile);

// Accuracy only when the variable holds "accuracy" (surrounding white space and ASCII letter
// case aside); anything else, unset or not valid Unicode gives the default, Realtime.
DecodeProfile decode_profile_from_env(const support::Env& env);

struct ComputeDevice {
  enum class Tag : std::uint32_t { Cpu = 0, Gpu = 1 };

  Tag tag = Tag::Cpu;
  std::uint32_t index = 0;  // meaningful for Gpu only

  static ComputeDevice cpu() { return {}; }
  static ComputeDevice gpu(std::uint32_t index) { return {Tag::Gpu, index}; }

  bool is_gpu() const { return tag == Tag::Gpu; }
  // The model-load settings this device stands for: GPU use, and the device number (0 on Cpu).
  bool use_gpu() const { return is_gpu(); }
  std::uint32_t gpu_device() const { return is_gpu() ? index : 0; }

  bool operator==(const ComputeDevice& other) const {
    return tag == other.tag && (tag == Tag::Cpu || index == other.index);
  }
};

// "Cpu" or "Gpu(3)".
std::string debug(const ComputeDevice& device);

enum class GpuBackend : std::uint8_t { Cpu = 0, Metal = 1, Vulkan = 2 };

inline constexpr std::uint32_t kGpuBackendCount = 3;

// The variant name: "Cpu", "Metal" or "Vulkan".
std::string_view name(GpuBackend backend);

// The back end a wire index names; none for 3 and above, which a frame decoder must reject.
std::optional<GpuBackend> gpu_backend_from_index(std::uint32_t index);

}  // namespace asr_core
