/*
 * Gives a session its own ggml back ends, started lazily: asking for a scheduler first calls
 * ensure, which starts one back end per entry of the model's set or keeps none at all, and the
 * scheduler is then built over that list. The list is filled once and emptied by release, which
 * the destructor runs.
 */
#include "speech-engine/core/compute/session_backends.h"

#include "speech-engine/core/compute/backend_abort.h"
#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/log/engine_log.h"

#include <utility>

namespace transcribe {

SessionBackends::~SessionBackends() { release(); }

void SessionBackends::release() noexcept {
  for (ggml_backend_t backend : backends_) {
    transcribe_free_backend(backend);
  }
  backends_.clear();
}

bool SessionBackends::ensure(const BackendSet& model_set) {
  if (!backends_.empty()) {
    return true;
  }
  if (model_set.backends.empty()) {
    return false;
  }
  // Collected locally so that a failure partway can free what has started and leave backends_
  // empty; a later call then tries again from the beginning.
  std::vector<ggml_backend_t> started;
  started.reserve(model_set.backends.size());
  for (ggml_backend_t shared : model_set.backends) {
    ggml_backend_dev_t device = shared != nullptr ? ggml_backend_get_device(shared) : nullptr;
    ggml_backend_t own = device != nullptr ? ggml_backend_dev_init(device, nullptr) : nullptr;
    if (own == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "session: cannot start a back end on device \"%s\"",
                     device != nullptr ? ggml_backend_dev_name(device) : "?");
      for (ggml_backend_t backend : started) {
        transcribe_free_backend(backend);
      }
      return false;
    }
    started.push_back(own);
  }
  transcribe_install_backend_abort(started);
  backends_ = std::move(started);
  return true;
}

ggml_backend_sched_t transcribe_new_session_sched(SessionBackends& own, const BackendSet& model_set,
                                                  std::size_t graph_size) {
  if (!own.ensure(model_set)) {
    return nullptr;
  }
  // A copy, because ggml takes a pointer to non-const entries and backends() gives a const list.
  std::vector<ggml_backend_t> backends = own.backends();
  return ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), graph_size, false, true);
}

}  // namespace transcribe
