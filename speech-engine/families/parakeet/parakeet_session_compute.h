#pragma once
// What every graph a parakeet session runs needs around it: a fresh metadata-only context, the
// session's scheduler (created once), host uploads and the language-prompt input.

#include "speech-engine/families/parakeet/parakeet_encoder_graph.h"
#include "speech-engine/families/parakeet/parakeet_model.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::parakeet {

// Frees the session's compute context and creates a metadata-only one of `bytes`.
bool reset_compute_ctx(ParakeetSession& session, std::size_t bytes);

// Creates the session's scheduler over its own back ends unless it exists.
bool ensure_sched(ParakeetSession& session);

void set_input(ggml_tensor* tensor, const std::vector<float>& values);

// Fills the prompt one-hot of a built graph (when it has one) for `language`. `op` begins the
// messages. TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE or TRANSCRIBE_ERR_GGUF_LOAD after a message.
transcribe_status fill_prompt_input(const ParakeetSession& session, const EncoderGraph& g, std::int64_t t_enc,
                                    std::int64_t batch, const char* language, const char* op);

}  // namespace transcribe::parakeet
