#pragma once
// GGUF key readers of the moonshine families, beside the core's: an optional UINT32 read into a
// signed field, and a required integer array that may be stored as UINT32 or INT32. Each
// failure logs one error line that begins with the family name and answers a status.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <vector>

namespace transcribe::moonshine {

// Absent: `out` = default_value, TRANSCRIBE_OK. UINT32: its value (2^31 and above read as
// negative), TRANSCRIBE_OK. Any other type: "%s: KV %s has wrong type", TRANSCRIBE_ERR_GGUF_LOAD.
transcribe_status kv_opt_u32(const gguf_context* gguf, const char* key, const char* family, std::int32_t default_value,
                             std::int32_t& out);

// An ARRAY of UINT32 or INT32 elements (UINT32 copied bit for bit) into `out`, TRANSCRIBE_OK.
// Missing, not an array or another element type: TRANSCRIBE_ERR_GGUF_LOAD with its message;
// a null context: TRANSCRIBE_ERR_INVALID_ARGUMENT.
transcribe_status kv_req_int_array(const gguf_context* gguf, const char* key, const char* family,
                                   std::vector<std::int32_t>& out);

}  // namespace transcribe::moonshine
