#pragma once
// The architecture registry: one constant record per model family, found by the file's
// "general.architecture". The record is also how the engine reaches a family later: a model
// points to its record, and session creation, the run, the extension check and the run hook all
// go through it. An absent operation means the family does not offer it.

#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <span>

struct transcribe_model;
struct transcribe_session;
class ModelLoadContext;

// What a stream operation reports back to its caller.
struct transcribe_stream_update {
    std::uint64_t struct_size = sizeof(transcribe_stream_update);
    bool changed = false;
    std::int32_t n_updates = 0;
    std::int64_t audio_fed_ms = 0;
    std::int64_t audio_processed_ms = 0;
    std::int64_t audio_pending_ms = 0;
};

// Where an extension record is offered: to a run or to a stream start.
inline constexpr std::int32_t TRANSCRIBE_EXT_CONTEXT_RUN = 0;
inline constexpr std::int32_t TRANSCRIBE_EXT_CONTEXT_STREAM = 1;

// A four-byte extension tag as it lies in memory ("WHRN" is 'W','H','R','N').
constexpr std::uint32_t transcribe_tag(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

// Parameter records are handed to the operations complete: fields the caller's record did not
// reach carry their defaults.
struct ArchitectureEntry {
    const char* name;
    transcribe_status (*load)(ModelLoadContext& context, const transcribe_model_params& params,
                              transcribe_model** out);
    transcribe_status (*session_init)(transcribe_model* model, const transcribe_session_params& params,
                                      transcribe_session** out);
    transcribe_status (*run)(transcribe_session* session, const float* pcm, std::int32_t n_samples,
                             const transcribe_run_params& params);
    transcribe_status (*run_batch)(transcribe_session* session, const float* const* pcm,
                                   const std::int32_t* n_samples, std::int32_t n_utterances,
                                   const transcribe_run_params& params);
    transcribe_status (*stream_check)(transcribe_session* session, const transcribe_run_params& params,
                                      const void* ext);
    transcribe_status (*stream_begin)(transcribe_session* session, const transcribe_run_params& params,
                                      const void* ext);
    transcribe_status (*stream_feed)(transcribe_session* session, const float* pcm, std::int32_t n_samples,
                                     transcribe_stream_update* update);
    transcribe_status (*stream_finish)(transcribe_session* session, transcribe_stream_update* update);
    transcribe_status (*stream_reset)(transcribe_session* session);
    bool (*accepts_ext)(const transcribe_model* model, std::int32_t context, std::uint32_t tag);
    transcribe_status (*validate_run)(transcribe_session* session, const transcribe_run_params& params);
};

// The sixteen records in lookup order.
std::span<const ArchitectureEntry> transcribe_architectures();

// The first record whose name equals `name` byte for byte, or null (also for a null name).
const ArchitectureEntry* transcribe_find_architecture(const char* name);

namespace transcribe::detail {

// Makes the loader look architectures up in `records` instead of the built-in table (an empty
// span restores it), so tests can load files of a stub family. Answers the previous table.
std::span<const ArchitectureEntry> set_architectures(std::span<const ArchitectureEntry> records) noexcept;

}  // namespace transcribe::detail
