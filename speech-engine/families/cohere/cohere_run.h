#pragma once
// Pieces of the single run that the batch run shares.

#include "speech-engine/blocks/encdec/decoder_passes.h"
#include "speech-engine/families/cohere/cohere_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::cohere {

// The text of decoded ids: every id decoded (special tokens too), one leading space removed.
std::string decode_text(const CohereModel& model, const std::vector<std::int32_t>& ids);

// The element type code of the caches for a precision mode: F32 for mode 1, else F16.
std::int32_t cache_type(std::int32_t precision);

// Index of the first maximum; fewer than two values give 0.
std::int32_t first_argmax(const std::vector<float>& values);

// The shared decoding passes over the session's scheduler, context and caches. The session's
// scheduler must exist; the record borrows the session.
encdec::DecoderRun decoder_run(CohereSession& session);

}  // namespace transcribe::cohere
