#pragma once
// The delay scale of a session: every decoder layer's feed-forward norm weight times
// (1 + a_l(delay)), a_l a two-layer function of a sinusoidal embedding of the delay, computed once
// per distinct delay into the session's "ada.scale_all" tensor [hidden, layers].

#include "speech-engine/families/voxtral_realtime/voxtral_realtime_model.h"

namespace transcribe::voxtral_realtime {

// Makes session.ada_scale valid for `delay`; at once TRANSCRIBE_OK when it already is.
// TRANSCRIBE_ERR_OUT_OF_MEMORY when a context or the graph cannot be allocated,
// TRANSCRIBE_ERR_GGUF_LOAD when the buffer, the scheduler or the computation fails.
transcribe_status compute_ada_scales(Session& session, const Model& model, std::int32_t delay);

}  // namespace transcribe::voxtral_realtime
