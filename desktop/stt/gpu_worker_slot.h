#pragma once
// The one GPU worker of a run, with the run-wide policy for its deaths: a dead worker sends only
// the dictation in progress to the processor and is started again for the next one; the second
// death of the run (or any failed start) keeps the GPU out of use until the program restarts.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "desktop/stt/gpu_worker_client.h"

namespace hesk::stt {

class GpuWorkerSlot {
 public:
  explicit GpuWorkerSlot(WorkerClientContext context) : context_(std::move(context)) {}

  // Start-up: one attempt; a worker that cannot be started quarantines the GPU for the run.
  void start();

  // The dictation on the worker. None: decode it in-process instead (quarantined, a failed
  // respawn, or a worker death, which is counted). An error is a request failure; the worker stays.
  std::optional<support::Result<asr_core::LocalAsrOutput>> transcribe(std::span<const float> pcm,
                                                                      const asr_core::DictationLocalAsrConfig& config);

  // True when a running worker took the prewarm; false: prewarm in-process. Never respawns.
  bool prewarm(const asr_core::DictationLocalAsrConfig& config);

  bool quarantined() const { return quarantined_.load(); }
  std::uint32_t deaths() const { return deaths_.load(); }
  bool has_worker();
  // Stops the worker, if any (program exit).
  void stop();

 private:
  WorkerClientContext context_;
  std::mutex mutex_;
  std::optional<WorkerHandle> worker_;
  std::atomic<std::uint32_t> deaths_{0};
  std::atomic<bool> quarantined_{false};
};

}  // namespace hesk::stt
