#pragma once
// The load path behind transcribe_model_load_file: parameter checks, the legacy-magic dispatch,
// the architecture lookup and the family's load operation.

#include "speech-engine/include/transcribe.h"

// Runs inside the entry's exception barrier. On failure *out may still hold a half-built model,
// which the entry frees.
transcribe_status transcribe_model_load_file_impl(const char* path, const transcribe_model_params* params,
                                                  transcribe_model** out);

// The first four bytes of a legacy whisper file, read as a little-endian 32-bit value.
inline constexpr unsigned kLegacyWhisperMagic = 0x67676d6cu;

namespace transcribe::detail {

using LegacyImport = transcribe_status (*)(const char* path, const transcribe_model_params& params,
                                           transcribe_model** out);

// Replaces the importer that legacy-magic files are handed to (null: none, status 2) and answers
// the previous one.
LegacyImport set_legacy_import(LegacyImport import) noexcept;

}  // namespace transcribe::detail
