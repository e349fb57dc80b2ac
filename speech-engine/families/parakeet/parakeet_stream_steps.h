#pragma once
// The steps behind a parakeet session's stream operations, shared by the cache-aware and the
// buffered stream. The session members check that a stream is open and pick the mode; these
// functions do the work.

#include "speech-engine/core/model/extension.h"
#include "speech-engine/families/parakeet/parakeet_model.h"

#include <cstdint>
#include <vector>

namespace transcribe::parakeet {

// Cache-aware stream (chunked_limited models).
transcribe_status cache_aware_begin(ParakeetSession& s, std::int32_t att_left, std::int32_t att_right);
transcribe_status cache_aware_feed(ParakeetSession& s, const float* pcm, std::int32_t n_samples, StreamUpdate* update);
transcribe_status cache_aware_finish(ParakeetSession& s, StreamUpdate* update);
// Creates the per-layer caches (once per session). TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT
// for degenerate sizes, TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND, each after a message.
transcribe_status init_caches(ParakeetSession& s);
// One chunk of `t_mel` frames (bin-major), whose first `drop` encoder frames are dropped and whose
// last `n_new` log-mel frames are new. At most `decode_limit` of its new encoder frames are decoded
// (all when negative).
transcribe_status stream_chunk(ParakeetSession& s, const std::vector<float>& chunk, std::int32_t t_mel,
                               std::int32_t drop, std::int32_t n_new, std::int64_t decode_limit = -1);
// The per-layer position projections of the table in s.pos_buf for `k` positions.
transcribe_status fill_pos_proj_cache(ParakeetSession& s, std::int64_t k);

// Buffered stream (chunked_limited_with_rc models).
void buffered_begin(ParakeetSession& s, const BufferedWindow& window);
transcribe_status buffered_feed(ParakeetSession& s, const float* pcm, std::int32_t n_samples, StreamUpdate* update);
transcribe_status buffered_finish(ParakeetSession& s, StreamUpdate* update);
// One window over `n_new` newly consumed samples.
transcribe_status buffered_window(ParakeetSession& s, std::int64_t n_new, bool final);

// Shared by both.
void reset_stream_decoder(ParakeetSession& s);
// Adds the samples to the pending audio and the fed time (counted at 16 kHz).
void append_stream_audio(ParakeetSession& s, const float* pcm, std::int32_t n_samples);
// The session result from every token emitted since begin: tokens only, no words or segments.
// `tail` says what becomes of a character the last token leaves cut (see Tokenizer::CutTail).
void rebuild_stream_result(ParakeetSession& s, Tokenizer::CutTail tail);
// After new tokens: rebuild (leaving a cut character out until a later token completes it),
// store the token count, count the update.
void publish_stream_result(ParakeetSession& s);
void fill_stream_update(const ParakeetSession& s, bool changed, StreamUpdate* update);

}  // namespace transcribe::parakeet
