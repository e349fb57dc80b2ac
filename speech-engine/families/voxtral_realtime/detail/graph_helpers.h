#pragma once
// The small graph helpers the clip, batch, stream and adaptive-scale paths share.

#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_model.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstddef>
#include <vector>

namespace transcribe::voxtral_realtime {

// Runs an allocated graph on the session's scheduler with the session's thread count.
inline bool compute(Session& s, ggml_cgraph* graph) {
  transcribe_set_n_threads(s.sched, s.n_threads);
  return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// The values of an F32 tensor, copied from its back end.
inline std::vector<float> read_floats(const ggml_tensor* t) {
  std::vector<float> values(static_cast<std::size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, values.data(), 0, values.size() * sizeof(float));
  return values;
}

}  // namespace transcribe::voxtral_realtime
