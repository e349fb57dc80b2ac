#pragma once
// The load path behind transcribe_model_load_file: parameter checks, the legacy-magic dispatch,
// the architecture lookup in the engine's table and the family's load function.

#include "speech-engine/core/loader/registry.h"
#include "speech-engine/include/transcribe.h"

#include <span>

namespace transcribe {

// Runs inside the entry's exception barrier. On failure *out may still hold a half-built model,
// which the entry frees.
transcribe_status transcribe_model_load_file_impl(std::span<const ArchitectureEntry> architectures, const char* path,
                                                  const transcribe_model_params* params, transcribe_model** out);

// The whole of the transcribe_model_load_file entry over the given table: the load path inside
// the entry's exception barrier, and no model handed out on failure.
transcribe_status model_load_file_entry(std::span<const ArchitectureEntry> architectures, const char* path,
                                        const transcribe_model_params* params, transcribe_model** out);

// The first four bytes of a legacy whisper file, read as a little-endian 32-bit value.
inline constexpr unsigned kLegacyWhisperMagic = 0x67676d6cu;

}  // namespace transcribe
