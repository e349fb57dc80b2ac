#pragma once
// Pieces of the single run that the batch run shares.

#include "speech-engine/blocks/encdec/decoder_passes.h"
#include "speech-engine/families/canary/canary_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::canary {

// The text of decoded ids: control tokens dropped unless kept, one leading space removed.
std::string result_text(const CanaryModel& model, const std::vector<std::int32_t>& ids, bool keep_special);

// Closes a single run: the decode time, and the text and its one segment when there are tokens.
void finish_result(CanarySession& session, const encdec::DecodeState& d, bool keep_special);

// The shared decoding passes over the session's scheduler, context and caches. The session's
// scheduler must exist; the record borrows the session.
encdec::DecoderRun decoder_run(CanarySession& session, bool keep_special);

}  // namespace transcribe::canary
