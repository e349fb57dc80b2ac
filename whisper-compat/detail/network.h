#pragma once
// The whisper network of the engine's family, driven one call at a time: the spectrogram, one
// encoder window into the cross-attention rows of every decoder's cache, and token passes over
// one decoder's cache. Nothing here knows about sampling or windows.

#include "whisper-compat/detail/context.h"

#include <cstdint>
#include <vector>

namespace whisper_compat {

inline constexpr std::int32_t kWindowFrames = 3000;
inline constexpr std::int32_t kWindowSamples = 480000;

// A caller's thread count as the computations take it: 1 to GGML_MAX_N_THREADS. More would
// abort the process in the thread pool (or ask for as many threads as the number says).
int bounded_threads(int requested);

// Applies the call's thread count, bounded, to the state's scheduler (now or when it is made).
void set_threads(whisper_state& state, int n_threads);

// Gives `callback` to every compute back end of the state whose registry takes an abort callback,
// so that a long graph stops between its parts when the caller aborts; null takes it away. The
// back ends are the state's own (started here when it has none yet), so other states' calls keep
// theirs.
void set_backend_abort(whisper_context& ctx, whisper_state& state, ggml_abort_callback callback, void* data);

// Encodes 2 * n_ctx frames from `seek` and fills the cross rows of the first n_decoders caches
// (made or remade as needed). False after a message.
bool encode_window(whisper_context& ctx, whisper_state& state, std::int32_t seek, std::int32_t n_ctx, int n_decoders);

// Makes the first n_decoders caches ready for the window last encoded. False after a message.
bool use_decoders(whisper_context& ctx, whisper_state& state, int n_decoders);

// Runs `tokens` at positions n_past… through decoder j's cache. `last` receives the raw logits of
// the last token; with `row` ≥ 0, `row_logits` receives those of that row. False after a message.
bool decode_tokens(whisper_context& ctx, whisper_state& state, int j, const std::vector<whisper_token>& tokens,
                   std::int32_t n_past, std::vector<float>& last, int row = -1,
                   std::vector<float>* row_logits = nullptr);

// Copies decoder `from`'s self-attention rows into decoder `to`'s cache.
void copy_self_rows(whisper_state& state, int from, int to);

}  // namespace whisper_compat
