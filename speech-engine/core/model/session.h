#pragma once
// The base of every family's session: the parameters it was opened with, the current result,
// per-utterance batch records, the abort callback and the stage times. A session borrows its
// model and is used by one thread at a time.

#include "speech-engine/include/transcribe.h"

#include "ggml.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct transcribe_token {
    std::int32_t id = 0;
    std::string text;
    float p = 0.0f;  // the family's score, 0 where it has none
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t segment = 0;
    std::int32_t word = -1;  // -1: belongs to no word
};

struct transcribe_word {
    std::string text;
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t segment = 0;
    std::int32_t token_begin = 0;
    std::int32_t n_tokens = 0;
};

struct transcribe_segment {
    std::string text;
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t word_begin = 0;
    std::int32_t n_words = 0;
    std::int32_t token_begin = 0;
    std::int32_t n_tokens = 0;
};

// One utterance's result of a batch run.
struct transcribe_batch_record {
    std::vector<transcribe_token> tokens;
    std::vector<transcribe_word> words;
    std::vector<transcribe_segment> segments;
    std::string text;
    std::string language;
    std::int32_t timestamp_kind = 0;
    bool valid = false;
    transcribe_status status = TRANSCRIBE_OK;
    std::int64_t frontend_us = 0;
    std::int64_t encode_us = 0;
    std::int64_t decode_us = 0;
};

using transcribe_abort_callback = bool (*)(void* user_data);

struct transcribe_session {
    transcribe_session() = default;
    transcribe_session(const transcribe_session&) = delete;
    transcribe_session& operator=(const transcribe_session&) = delete;
    virtual ~transcribe_session();

    // Empties the result and the per-result stream bookkeeping. Stage times, the aborted,
    // truncated and stream-active flags, the batch records and the first two stream texts stay.
    void clear_result();

    // Copies the current result, the stage times and `status` into `record`.
    void snapshot_result(transcribe_batch_record& record, transcribe_status status) const;

    // Asks the abort callback (if any); true means stop now, and sets the aborted flag.
    bool check_abort();

    // Decodes the utterances of a batch one after the other: for each, the abort check (13 at once,
    // keeping the records made so far), clear_result, run_one(index, base + index * stride), and a
    // batch record with its status, an equal share of the batch's front-end and encode times and
    // the decode time run_one left. A failing utterance only marks its own record; answers 0.
    transcribe_status run_batch_sequential(
        std::int32_t n_utterances, const float* base, std::int64_t stride, std::int64_t encode_us_total,
        std::int64_t frontend_us_total,
        const std::function<transcribe_status(std::int32_t index, const float* slice)>& run_one);

    transcribe_model* model = nullptr;  // not owned unless owns_model
    bool owns_model = false;
    std::int32_t n_threads = 0;
    std::int32_t n_ctx = 0;  // 0 when the caller's record was shorter than 20 bytes
    std::int32_t precision = 0;

    std::int64_t frontend_us = 0;
    std::int64_t encode_us = 0;
    std::int64_t decode_us = 0;

    std::vector<transcribe_token> tokens;
    std::vector<transcribe_word> words;
    std::vector<transcribe_segment> segments;
    std::string text;
    std::string language;
    std::int32_t timestamp_kind = 0;
    bool valid = false;  // set by the family once the result may be read

    std::vector<transcribe_batch_record> batch_records;

    transcribe_abort_callback abort_callback = nullptr;
    void* abort_user_data = nullptr;

    bool aborted = false;
    bool truncated = false;  // decoding stopped at the family's length cap
    std::int32_t stream_active = 0;

    // Stream bookkeeping of the streaming families.
    std::int32_t stream_n_updates = 0;
    std::int32_t stream_n_segments = 0;
    std::int32_t stream_n_words = 0;
    std::int32_t stream_n_tokens = 0;
    std::int64_t stream_audio_fed_us = 0;
    std::int64_t stream_audio_processed_us = 0;
    std::array<std::string, 4> stream_texts;  // the first two outlive clear_result
    std::int64_t stream_value = 0;
    std::deque<std::string> stream_queue;

    // Metadata-only graph context of the families that build graphs per step; see
    // transcribe_reset_graph_ctx.
    ggml_context* graph_ctx = nullptr;
};

// Frees the session's graph context and creates a new metadata-only one of size_mib MiB.
// 0, or 4 when it cannot be created (the session is then left without one).
transcribe_status transcribe_reset_graph_ctx(transcribe_session* session, std::size_t size_mib);
