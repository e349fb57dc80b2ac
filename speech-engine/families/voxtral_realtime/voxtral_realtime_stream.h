#pragma once
// The pieces of a stream's processing step that its tests reach directly.

#include "speech-engine/families/voxtral_realtime/voxtral_realtime_model.h"

#include "ggml.h"

#include <cstdint>
#include <functional>

namespace transcribe::voxtral_realtime {

// One processing step over what the stream holds; `flushing` pads the end as a clip is framed.
transcribe_status stream_process(Session& session, const Model& model, bool flushing, bool* updated);

// Creates the scheduler when missing, allocates the graph, sets its inputs, computes; false
// (after the allocation message where that failed) on any failure.
bool run_stream_graph(Session& session, const Model& model, ggml_cgraph* graph, const std::function<void()>& set_inputs,
                      std::int64_t* compute_us);

// Copies the encoder cache's slots fill - keep .. fill - 1 of every layer to slots 0 .. keep - 1.
void compact_encoder_cache(Session& session, const Model& model, std::int32_t keep, std::int32_t fill);

}  // namespace transcribe::voxtral_realtime
