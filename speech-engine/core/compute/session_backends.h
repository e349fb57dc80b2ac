#pragma once
// The back ends a session computes on. A back end keeps what its computes write (the CPU back
// end's work memory, its thread count and abort callback), so sharing the model's back ends would
// let two sessions of one model, running at once on different threads, write over each other.
// Each session therefore starts a back end of its own on every device of the model's set, in the
// set's order; the model's back ends only place and hold the weights, which every back end of the
// same device reads.

#include "speech-engine/include/transcribe.h"

#include "ggml-backend.h"

#include <cstddef>
#include <vector>

namespace transcribe {

struct BackendSet;

class SessionBackends {
 public:
  SessionBackends() = default;
  SessionBackends(const SessionBackends&) = delete;
  SessionBackends& operator=(const SessionBackends&) = delete;
  // Releases them (contained); every scheduler over them must be freed before.
  ~SessionBackends();

  // Starts them from `model_set` on first use, with the engine's abort callback; later calls keep
  // the first ones. False when a device cannot start one, and then none are kept.
  bool ensure(const BackendSet& model_set);
  // Empty until `ensure` succeeded.
  const std::vector<ggml_backend_t>& backends() const { return backends_; }

 private:
  void release() noexcept;

  std::vector<ggml_backend_t> backends_;
};

// A scheduler over the session's own back ends (started from `model_set` when it has none yet) with
// room for `graph_size` nodes, as every family makes it; null when the back ends or the scheduler
// cannot be made.
ggml_backend_sched_t transcribe_new_session_sched(SessionBackends& own, const BackendSet& model_set,
                                                  std::size_t graph_size);

}  // namespace transcribe
