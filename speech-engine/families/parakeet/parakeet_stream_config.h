#pragma once
// What a parakeet stream settles before any audio arrives, as plain functions: the extension
// records of the two stream kinds, the attention context and chunk sizes of the cache-aware
// stream, the window of the buffered stream, and the attention masks and window layouts both
// streams fill per step.

#include "speech-engine/families/parakeet/parakeet_hparams.h"
#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe::parakeet {

// "PKST": the cache-aware stream's record, 24 bytes or more.
struct transcribe_parakeet_stream_ext {
  std::uint64_t struct_size = sizeof(transcribe_parakeet_stream_ext);
  std::uint32_t tag = 0x54534B50u;
  std::uint32_t reserved0 = 0;
  std::int32_t att_context_right = -1;  // -1: the model's own; 0 or more: that entry of the menu
  std::int32_t reserved1 = 0;
};
static_assert(sizeof(transcribe_parakeet_stream_ext) == 24);

// "PKBS": the buffered stream's record, 32 bytes or more; -1 takes the model's default.
struct transcribe_parakeet_buffered_ext {
  std::uint64_t struct_size = sizeof(transcribe_parakeet_buffered_ext);
  std::uint32_t tag = 0x53424B50u;
  std::uint32_t reserved0 = 0;
  std::int32_t left_ms = -1;
  std::int32_t chunk_ms = -1;
  std::int32_t right_ms = -1;
  std::int32_t reserved1 = 0;
};
static_assert(sizeof(transcribe_parakeet_buffered_ext) == 32);

// The attention context a cache-aware stream runs with: the model's own pair, or the first menu
// pair with the requested right context. TRANSCRIBE_OK; the record check's status; or
// TRANSCRIBE_ERR_INVALID_ARGUMENT after a message.
transcribe_status resolve_att_context(const ParakeetHParams& h, const void* ext, std::int32_t& left,
                                      std::int32_t& right);

// Log-mel frames of the cache-aware stream's chunks. The first chunk has no frames of earlier
// audio; later chunks start with `later_total - later_new` frames already consumed, whose first
// `later_drop` encoder frames the graph drops.
struct ChunkGeometry {
  std::int32_t first_new = 0;
  std::int32_t later_new = 0;
  std::int32_t first_total = 0;
  std::int32_t later_total = 0;
  std::int32_t first_drop = 0;
  std::int32_t later_drop = 0;
};

ChunkGeometry chunk_geometry(const ParakeetHParams& h, std::int32_t att_right);

// The additive mask of one cache-aware chunk: `rows` new encoder frames (queries) over `keys`
// columns, the `t_cache` cache slots first. Slots not yet filled are blocked.
std::vector<float> fill_stream_chunk_mask(std::int64_t rows, std::int64_t keys, std::int32_t t_cache,
                                          std::int32_t channel_len, std::int32_t att_left, std::int32_t att_right);

// The buffered stream's window in encoder frames.
struct BufferedWindow {
  std::int32_t left = 0;
  std::int32_t chunk = 0;
  std::int32_t right = 0;
};

// Milliseconds of audio per encoder frame, at least 1.
std::int32_t encoder_frame_ms(const ParakeetHParams& h);

// The window a buffered stream runs with: each of L, C and R from the record (or the largest
// menu entry), every one looked up in its own menu list. TRANSCRIBE_OK; the record check's
// status; or TRANSCRIBE_ERR_INVALID_ARGUMENT (after a message, except for a chunk of 0).
transcribe_status resolve_buffered_window(const ParakeetHParams& h, const void* ext, BufferedWindow& out);

// Sample counts of one buffered window.
struct WindowLayout {
  std::int64_t left = 0;
  std::int64_t chunk = 0;
  std::int64_t right = 0;
};

// The next window from the previous one and `n_new` newly consumed samples; L, C and R are in
// samples. A final window takes everything carried as its chunk and has no look-ahead.
WindowLayout next_window(const WindowLayout& previous, std::int64_t n_new, bool final, std::int64_t left_samples,
                         std::int64_t chunk_samples, std::int64_t right_samples);

// The additive T x T mask of one buffered window: a query of chunk k sees its chunk, L frames
// before and R after; frames at or beyond min(T, valid) are padding, seen by no real frame.
// A padding query sees only itself, so no row is empty (an empty row would give NaN without
// flash attention and spread through the next layer).
std::vector<float> fill_buffered_chunk_mask(std::int64_t t, std::int64_t valid, const BufferedWindow& w);

}  // namespace transcribe::parakeet
