#pragma once
// The worker process's life: processor check, GPU probe, one handshake reply, then requests served
// one at a time until Shutdown, the end of input, a broken frame or a failed reply write. The
// decoding behind it is a seam, so the loop runs in tests without a model.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "asr-core/asr_error.h"
#include "asr-core/decode_types.h"
#include "gpu-worker/frames.h"
#include "gpu-worker/messages.h"

namespace gpu_worker {

struct Transcription {
  std::string text;
  std::uint64_t load_ms = 0;
  std::uint64_t inference_ms = 0;
};

// Keeps one model loaded and decodes with it.
class WorkerDecoder {
 public:
  virtual ~WorkerDecoder() = default;
  // Makes the configuration's model the loaded one; load time in ms, 0 when it already was.
  virtual std::expected<std::uint64_t, asr_core::AsrError> load(const DictationLocalAsrConfig& config) = 0;
  virtual std::expected<Transcription, asr_core::AsrError> transcribe(std::span<const float> pcm,
                                                                      const DictationLocalAsrConfig& config) = 0;
};

struct WorkerSetup {
  std::function<bool()> has_avx2;
  std::function<std::optional<DeviceInfo>()> probe;
  // Called once, after a GPU was chosen, with the device every load uses.
  std::function<std::unique_ptr<WorkerDecoder>(asr_core::ComputeDevice)> make_decoder;
};

inline constexpr const char* kNoAvx2Reason = "CPU lacks AVX2 (required by the on-device model)";
inline constexpr const char* kNoGpuReason = "no usable Vulkan GPU found";

// The whole request loop. Returns the process exit status, which is 0 on every path: the reason
// for stopping travels in the frames.
int worker_main(FrameSource& requests, FrameSink& replies, const WorkerSetup& setup);

// The label a reply gives the model: the path's file name, or "local-whisper" without one.
std::string model_label(const std::filesystem::path& model);

}  // namespace gpu_worker
