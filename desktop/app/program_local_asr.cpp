/*
 * Builds the on-device speech engines on demand and forwards decodes and prewarms to them. Calls
 * that need an engine go through start() first, so whichever comes first builds all three objects;
 * has_avx2() only asks the injected check.
 */
#include "desktop/app/program_local_asr.h"

#include "support/base/env.h"
#include "support/process/processes.h"

namespace hesk::app {

ProgramLocalAsr::ProgramLocalAsr(stt::LocalAsrRouterDeps deps, LocalAsrParts parts)
    : deps_(std::move(deps)), parts_(std::move(parts)) {}

void ProgramLocalAsr::start() {
  // Threads racing here wait for the first to finish, so none goes on to a null engine. If a step
  // throws, the flag stays unset and the next call tries again.
  std::call_once(started_, [this] {
    stt::WorkerClientContext context;
    if (parts_.worker_context) {
      context = parts_.worker_context();
    } else {
      context.clock = deps_.clock;
      context.current_exe = [] { return support::process::current_exe(); };
    }
    worker_ = std::make_unique<stt::GpuWorkerSlot>(std::move(context));
    worker_->start();
    const support::Env env = support::Env::process();
    stt::InprocAsr::SlotFactory slot = parts_.inproc_slot ? parts_.inproc_slot : stt::InprocAsr::cpu_slot(env);
    inproc_ = std::make_unique<stt::InprocAsr>(env, deps_.clock, std::move(slot));
    // Made last because it takes both engines; declared last too, so it is destroyed before them.
    router_ = std::make_unique<stt::LocalAsrRouter>(deps_, *worker_, *inproc_);
  });
}

support::Result<asr_core::LocalAsrOutput> ProgramLocalAsr::route_local_asr(std::string_view wav,
                                                                           std::string_view language) {
  start();
  return router_->route_local_asr(wav, language);
}

// An empty check counts as no AVX2; calling it would throw.
bool ProgramLocalAsr::has_avx2() const { return deps_.has_avx2 && deps_.has_avx2(); }

bool ProgramLocalAsr::prewarm_gpu_worker(const asr_core::DictationLocalAsrConfig& config) {
  start();
  return worker_->prewarm(config);
}

void ProgramLocalAsr::prewarm_inproc(const asr_core::DictationLocalAsrConfig& config) {
  start();
  inproc_->prewarm(config);
}

void wire_local_asr_hooks(stt::SpeechPathWiring& wiring, const std::shared_ptr<ProgramLocalAsr>& local) {
  // Each hook holds its own shared_ptr copy, keeping the engines alive while any hook remains.
  wiring.start_local_asr = [local] { local->start(); };
  wiring.has_avx2 = [local] { return local->has_avx2(); };
  wiring.prewarm_gpu_worker = [local](const asr_core::DictationLocalAsrConfig& config) {
    return local->prewarm_gpu_worker(config);
  };
  wiring.prewarm_inproc = [local](const asr_core::DictationLocalAsrConfig& config) { local->prewarm_inproc(config); };
}

}  // namespace hesk::app
