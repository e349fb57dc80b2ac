/*
 * Reads the decode profile from the environment, names the decode types as text and checks
 * back-end numbers before they become enum values.
 */
#include "asr-core/decode_types.h"

#include <fmt/format.h>

#include "support/base/text.h"

namespace asr_core {

std::string_view display(DecodeProfile profile) { return profile == DecodeProfile::Accuracy ? "Accuracy" : "Realtime"; }

DecodeProfile decode_profile_from_env(const support::Env& env) {
  std::optional<std::string> value = env.get(kDecodeProfileVariable);
  // " ACCURACY " becomes "accuracy" and matches; "accurate" does not.
  if (value && support::to_ascii_lower(support::trim(*value)) == "accuracy") {
    return DecodeProfile::Accuracy;
  }
  return DecodeProfile::Realtime;
}

std::string debug(const ComputeDevice& device) {
  if (device.is_gpu()) return fmt::format("Gpu({})", device.index);
  return "Cpu";
}

std::string_view name(GpuBackend backend) {
  switch (backend) {
    case GpuBackend::Cpu: return "Cpu";
    case GpuBackend::Metal: return "Metal";
    case GpuBackend::Vulkan: return "Vulkan";
  }
  return "Cpu";
}

std::optional<GpuBackend> gpu_backend_from_index(std::uint32_t index) {
  // Checked before the eight-bit cast, which would turn 256 into 0, Cpu.
  if (index >= kGpuBackendCount) return std::nullopt;
  return static_cast<GpuBackend>(index);
}

}  // namespace asr_core
