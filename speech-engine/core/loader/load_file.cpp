/*
 * Loads a model file in two layers. The outer function picks the table in force, runs the load
 * inside the barrier and frees whatever a failed load left in *out. The inner one checks its
 * arguments, reads the first four bytes and branches: the legacy magic goes to the table's legacy
 * loader, anything else is opened as GGUF and dispatched by architecture name. A load that gets
 * through either branch ends in finish_load, which stores a pointer to the table record in the
 * model, so the table must stay in place while that pointer is used.
 */
#include "speech-engine/core/loader/load_file.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/file_handle.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/model/model.h"

#include "ggml.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace transcribe {

namespace {

// The caller's record copied over the defaults, only as far as its struct_size reaches.
transcribe_model_params params_with_defaults(const transcribe_model_params* given) {
  transcribe_model_params params;
  transcribe_model_params_init(&params);
  if (given != nullptr) {
    // A record larger than this build's is cut to sizeof params, so the copy cannot run past the
    // local one.
    const std::size_t n = given->struct_size < sizeof params ? given->struct_size : sizeof params;
    std::memcpy(&params, given, n);
    params.struct_size = given->struct_size;
  }
  return params;
}

// The model is stamped with the record it was loaded through, which names its architecture.
transcribe_status finish_load(transcribe_status status, const ArchitectureEntry& record, transcribe_model** out) {
  if (status == TRANSCRIBE_OK && *out != nullptr) {
    (*out)->architecture = &record;
  }
  return status;
}

}  // namespace

transcribe_status model_load_file_entry(std::span<const ArchitectureEntry> architectures, const char* path,
                                        const transcribe_model_params* params, transcribe_model** out) {
  const transcribe_status status = barrier("transcribe_model_load_file", [&] {
    return transcribe_model_load_file_impl(transcribe::detail::architectures_in_force(architectures), path, params,
                                           out);
  });
  // The load path clears *out before it does anything with the file, so a non-null pointer here
  // was put there by the family's load function.
  if (status != TRANSCRIBE_OK && out != nullptr && *out != nullptr) {
    transcribe_model_free(*out);
    *out = nullptr;
  }
  return status;
}

transcribe_status transcribe_model_load_file_impl(std::span<const ArchitectureEntry> architectures, const char* path,
                                                  const transcribe_model_params* given, transcribe_model** out) {
  static std::once_flag timer_started;
  // ggml's clock needs this set up before it is read, and call_once keeps concurrent first loads
  // from racing on it.
  std::call_once(timer_started, [] { ggml_time_init(); });

  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  if (path == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (given != nullptr && given->struct_size < sizeof(transcribe_model_params)) {
    return TRANSCRIBE_ERR_STRUCT_SIZE;
  }
  const transcribe_model_params params = params_with_defaults(given);
  // The unsigned cast folds two checks into one: a backend of -1 becomes 4294967295 and fails the
  // same upper bound.
  if (static_cast<std::uint32_t>(params.backend) > TRANSCRIBE_BACKEND_CUDA) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request %d", params.backend);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  std::error_code error;
  // The error_code overload does not throw; a failed query answers false and so also ends as file
  // not found.
  if (!std::filesystem::exists(std::filesystem::path(path), error)) {
    return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  }
  unsigned char magic[4] = {};
  {
    // The block ends the handle's life before a loader opens the same path again.
    FileHandle file(std::fopen(path, "rb"));
    if (!file) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (std::fread(magic, 1, sizeof magic, file.get()) != sizeof magic) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: short read on file magic for %s", path);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // Assembled byte by byte, so the result does not depend on the host's byte order. The last byte
  // is cast first because shifting 0x80 or more by 24 would reach an int's sign bit.
  const unsigned value = magic[0] | magic[1] << 8 | magic[2] << 16 | static_cast<unsigned>(magic[3]) << 24;
  if (value == kLegacyWhisperMagic) {
    const ArchitectureEntry* legacy = find_legacy_loader(architectures);
    if (legacy == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "transcribe_model_load_file: legacy whisper files are not supported by this build (%s)", path);
      return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    return finish_load(legacy->load_legacy(path, params, out), *legacy, out);
  }

  auto context = std::make_unique<ModelLoadContext>();
  if (transcribe_status status = context->open(path); status != TRANSCRIBE_OK) {
    return status;
  }
  const ArchitectureEntry* record = transcribe_find_architecture(architectures, context->architecture.c_str());
  if (record == nullptr) {
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE;
  }
  if (record->load == nullptr) {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  const transcribe_status status = record->load(*context, params, out);
  // Copied now because the context is destroyed when this function returns.
  if (status == TRANSCRIBE_OK && *out != nullptr) {
    (*out)->metadata = context->metadata;
  }
  return finish_load(status, *record, out);
}

}  // namespace transcribe
