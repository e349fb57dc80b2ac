#pragma once
// The architecture registry's records: an architecture name, as written in the file's
// "general.architecture", and the load function of the family that reads it. Everything a model
// does after loading goes through its own virtual members, so the record holds nothing else.
// The engine's table lives in the library that links the families; the core only looks names up
// in the table it is handed.

#include "speech-engine/core/model/extension.h"
#include "speech-engine/include/transcribe.h"

#include <span>

struct transcribe_model;

namespace transcribe {

class ModelLoadContext;

// The load parameters are complete: fields the caller's record did not reach carry their
// defaults.
struct ArchitectureEntry {
  const char* name = nullptr;
  // Builds the family's model from the open GGUF file. Absent: the family is not built yet.
  transcribe_status (*load)(ModelLoadContext& context, const transcribe_model_params& params,
                            transcribe_model** out) = nullptr;
  // Reads files in the legacy whisper format (those that begin with the legacy magic). At most
  // one record of a table has it.
  transcribe_status (*load_legacy)(const char* path, const transcribe_model_params& params,
                                   transcribe_model** out) = nullptr;
};

// The first record of `table` whose name equals `name` byte for byte, or null (also for a null
// name).
const ArchitectureEntry* transcribe_find_architecture(std::span<const ArchitectureEntry> table, const char* name);

// The first record of `table` that reads legacy whisper files, or null.
const ArchitectureEntry* find_legacy_loader(std::span<const ArchitectureEntry> table);

namespace detail {

// Makes loads look architectures up in `records` instead of the table they are handed (an empty
// span ends the override), so tests can load files of a test-only family. Answers the previous
// override.
std::span<const ArchitectureEntry> set_architectures(std::span<const ArchitectureEntry> records) noexcept;

// The override of set_architectures when one is installed, else `built_in`.
std::span<const ArchitectureEntry> architectures_in_force(std::span<const ArchitectureEntry> built_in) noexcept;

}  // namespace detail

}  // namespace transcribe
