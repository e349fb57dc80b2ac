#pragma once
// The program's one on-device speech state: the GPU worker slot, the in-process engine thread and
// the router over them, made at first use (a dictation or a prewarm). The prewarm hooks reach the
// same slot and thread the router decodes on, so a prewarm loads the model the next dictation uses.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "desktop/stt/dictation_stt_wiring.h"
#include "desktop/stt/gpu_worker_slot.h"
#include "desktop/stt/inproc_asr.h"
#include "desktop/stt/local_asr_router.h"

namespace hesk::app {

// How the two engines are made. Empty members: the running program's (the worker beside the
// executable; the processor slot of the process's environment).
struct LocalAsrParts {
  std::function<stt::WorkerClientContext()> worker_context;
  stt::InprocAsr::SlotFactory inproc_slot;
};

class ProgramLocalAsr {
 public:
  ProgramLocalAsr(stt::LocalAsrRouterDeps deps, LocalAsrParts parts = {});

  // Starts the worker slot and the engine thread once; later calls do nothing.
  void start();
  // Blocks for the whole decode: run it on the blocking pool.
  support::Result<asr_core::LocalAsrOutput> route_local_asr(std::string_view wav, std::string_view language);

  bool has_avx2() const;
  // True when a running GPU worker took the prewarm.
  bool prewarm_gpu_worker(const asr_core::DictationLocalAsrConfig& config);
  void prewarm_inproc(const asr_core::DictationLocalAsrConfig& config);

 private:
  stt::LocalAsrRouterDeps deps_;
  LocalAsrParts parts_;
  std::once_flag started_;
  std::unique_ptr<stt::GpuWorkerSlot> worker_;
  std::unique_ptr<stt::InprocAsr> inproc_;
  std::unique_ptr<stt::LocalAsrRouter> router_;
};

// Points the start, processor check and both prewarms of `wiring` at `local`.
void wire_local_asr_hooks(stt::SpeechPathWiring& wiring, const std::shared_ptr<ProgramLocalAsr>& local);

}  // namespace hesk::app
