/*
 * Gives out the one worker under a mutex that is held for the whole exchange, so requests never
 * mix on its reply queue. start spawns it, transcribe uses it or spawns it again, and nullopt
 * sends the caller to the processor instead. quarantined_ is set and not cleared again, so once it
 * is true, new calls to transcribe and prewarm decline.
 */
#include "desktop/stt/gpu_worker_slot.h"

#include "support/log/log.h"

namespace hesk::stt {
namespace {

constexpr std::string_view kRouterTarget = "hesk_desktop::stt::router";

}  // namespace

void GpuWorkerSlot::start() {
  std::lock_guard lock(mutex_);
  auto worker = spawn_gpu_worker(context_);
  if (worker) {
    worker_.emplace(std::move(*worker));
  } else {
    support::log::info(kRouterTarget, "[asr] GPU worker unavailable; CPU only for session",
                       {{"reason", worker.error()}});
    quarantined_ = true;
  }
}

bool GpuWorkerSlot::has_worker() {
  std::lock_guard lock(mutex_);
  return worker_.has_value();
}

std::optional<support::Result<asr_core::LocalAsrOutput>> GpuWorkerSlot::transcribe(
    std::span<const float> pcm, const asr_core::DictationLocalAsrConfig& config) {
  // Read before locking, so a quarantined slot answers without waiting behind an exchange that may
  // hold the mutex for many seconds.
  if (quarantined_) return std::nullopt;
  std::unique_lock lock(mutex_);
  if (!worker_) {
    auto worker = spawn_gpu_worker(context_);
    if (!worker) {
      quarantined_ = true;
      support::log::info(kRouterTarget, "[asr] GPU worker respawn failed; CPU only for session",
                         {{"reason", worker.error()}});
      return std::nullopt;
    }
    worker_.emplace(std::move(*worker));
    support::log::info(kRouterTarget, "[asr] GPU worker respawned", {{"device", worker_->device().name}});
  }
  auto result = worker_->transcribe(pcm, config);
  if (result) return support::Result<asr_core::LocalAsrOutput>(std::move(*result));
  if (result.error().kind == WorkerFailure::Kind::Request) {
    return support::Result<asr_core::LocalAsrOutput>(std::unexpected(result.error().text));
  }
  // result holds its own text, so it can still be logged after the worker is gone.
  worker_.reset();  // stops the worker
  std::uint32_t deaths = ++deaths_;
  support::log::Fields fields{{"error", result.error().text}, {"deaths", std::to_string(deaths)}};
  if (deaths >= 2) {
    quarantined_ = true;
    support::log::error(kRouterTarget, "[asr] GPU quarantined for session; CPU only", fields);
  } else {
    support::log::warn(kRouterTarget, "[asr] GPU worker died; failing over to CPU, will retry", fields);
  }
  return std::nullopt;
}

bool GpuWorkerSlot::prewarm(const asr_core::DictationLocalAsrConfig& config) {
  if (quarantined_) return false;
  std::lock_guard lock(mutex_);
  if (!worker_) return false;
  worker_->prewarm(config);
  return true;
}

// The GPU is not quarantined by this, so a later transcribe would spawn a new worker; the call
// belongs after the last dictation.
void GpuWorkerSlot::stop() {
  std::lock_guard lock(mutex_);
  worker_.reset();
}

}  // namespace hesk::stt
