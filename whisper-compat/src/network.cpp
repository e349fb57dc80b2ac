// The family's graphs on a state's session: spectrogram, encoder window, cross rows and token passes.

#include "whisper-compat/detail/network.h"

#include "whisper-compat/detail/caches.h"
#include "whisper-compat/detail/time_units.h"

#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/whisper/whisper_decode_support.h"
#include "speech-engine/families/whisper/whisper_encoder_pass.h"
#include "speech-engine/families/whisper/whisper_graphs.h"

#include "ggml-backend.h"

#include <algorithm>
#include <chrono>

namespace whisper_compat {
namespace {

namespace tw = transcribe::whisper;

// Room for the node metadata of the largest decoder pass (a whole prompt).
constexpr std::size_t kGraphCtxBytes = 16u << 20;

// Grows state.caches to at least n_decoders entries and never shrinks it. The cross tensors are
// sized when a cache is made, so a different n_enc frees every cache first and the list is rebuilt
// at the new size. On false, the caches made before the failure stay in place.
bool ensure_caches(whisper_context& ctx, whisper_state& state, std::int32_t n_enc, int n_decoders) {
  const tw::WhisperHParams& h = ctx.model->hparams;
  if (state.cache_n_cross != n_enc) {
    for (tw::WhisperKVCache& cache : state.caches) {
      tw::kv_cache_free(cache);
    }
    state.caches.clear();
    state.cache_n_cross = n_enc;
  }
  const ggml_type type = tw::kv_cache_type(*state.ws, *ctx.model);
  while (static_cast<int>(state.caches.size()) < n_decoders) {
    state.caches.emplace_back();
    if (!make_decoder_cache(state.caches.back(), ctx.model->primary_backend, h.dec_max_target_positions, n_enc,
                            h.dec_d_model, h.dec_n_layers, type)) {
      // The entry that failed is taken off again because the loop reads the size of the list as
      // the number of usable caches.
      state.caches.pop_back();
      return false;
    }
  }
  return true;
}

}  // namespace

// A request of zero or less runs on one thread, and one above ggml's limit is cut to that limit.
int bounded_threads(int requested) { return std::clamp(requested, 1, GGML_MAX_N_THREADS); }

// Stores the count in the session even while no scheduler exists. encode_window calls this again
// once the encoder has run, so a scheduler that exists only by then gets the number too.
void set_threads(whisper_state& state, int n_threads) {
  if (state.ws == nullptr) {
    return;
  }
  state.ws->n_threads = bounded_threads(n_threads);
  if (state.ws->sched != nullptr) {
    transcribe::transcribe_set_n_threads(state.ws->sched, state.ws->n_threads);
  }
}

void set_backend_abort(whisper_context& ctx, whisper_state& state, ggml_abort_callback callback, void* data) {
  if (ctx.model == nullptr || state.session == nullptr ||
      !state.session->compute_backends.ensure(ctx.model->backends)) {
    return;
  }
  for (ggml_backend_t backend : state.session->compute_backends.backends()) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    // The setter is looked up by name through the backend's registry. A backend that does not
    // export it is skipped silently, so this callback does not reach work on that backend.
    void* procedure =
        reg != nullptr ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback") : nullptr;
    if (procedure != nullptr) {
      reinterpret_cast<ggml_backend_set_abort_callback_t>(procedure)(backend, callback, data);
    }
  }
}

bool compute_mel(whisper_context& ctx, whisper_state& state, const float* samples, int n_samples, int n_threads) {
  const std::int64_t start = now_us();
  // Frames of the audio alone, without padding. The division truncates toward zero: 16000 samples
  // give 1 + 15800 / 160 = 99 frames, and 0 samples give 1 + (-200 / 160) = 0.
  state.n_len_org = 1 + (n_samples + 200 - 400) / 160;
  // Without a model there is no front end to run, yet the call succeeds: the lengths are set from
  // the sample count and the spectrogram stays empty.
  if (ctx.model == nullptr) {
    state.n_len = state.n_len_org + kWindowFrames;
    state.mel.clear();
    return true;
  }
  if (!ctx.model->frontend.has_value()) {
    return false;
  }
  // At least one window, and a little silence after the audio. Frames further on would all be the
  // silence level, which the encoder window repeats past the end (see encode_window).
  constexpr std::size_t kTailSamples = 3200;
  std::vector<float> padded(
      std::max(static_cast<std::size_t>(n_samples) + kTailSamples, static_cast<std::size_t>(kWindowSamples)), 0.0f);
  std::copy(samples, samples + n_samples, padded.begin());
  std::vector<float> features;
  std::int32_t n_mels = 0;
  std::int32_t n_frames = 0;
  // The band count must equal the header's, because encode_window finds a frame at frame *
  // header.n_mels. A different count would shift every frame it reads.
  if (ctx.model->frontend->compute(padded.data(), padded.size(), features, n_mels, n_frames, n_threads) != 0 ||
      n_mels != ctx.header.n_mels) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_pcm_to_mel: failed to compute the spectrogram\n");
    return false;
  }
  // Frame-major order keeps the bands of one frame next to each other, so a window is one
  // contiguous copy. n_len counts the padded frames, unlike n_len_org.
  tw::to_frame_major(features, n_mels, n_frames, state.mel);
  state.n_len = n_frames;
  state.timings.mel_us += now_us() - start;
  return true;
}

// Runs the encoder on the frames from seek, then computes the cross-attention rows into cache 0.
// With n_decoders above 1 the rows are also copied to the other caches before it returns.
// decode_tokens reads these rows, so this must succeed before any token pass on a new window.
bool encode_window(whisper_context& ctx, whisper_state& state, std::int32_t seek, std::int32_t n_ctx, int n_decoders) {
  const std::int64_t start = now_us();
  tw::WhisperSession& session = *state.ws;
  const std::int32_t n_mels = ctx.header.n_mels;
  // One encoder position covers two spectrogram frames, so n_ctx 1500 asks for 3000 frames.
  const std::int32_t n_frames = 2 * n_ctx;
  std::vector<float> window(static_cast<std::size_t>(n_frames) * static_cast<std::size_t>(n_mels));
  // Frames past the spectrogram repeat its quietest value, the level of the padded silence.
  const float floor = state.mel.empty() ? 0.0f : *std::min_element(state.mel.begin(), state.mel.end());
  std::fill(window.begin(), window.end(), floor);
  // Only frames that exist are copied; the rest keep the fill value. With n_len 3100, seek 3000
  // and a 3000-frame window, 100 frames are copied and 2900 stay at the floor.
  const std::int32_t available = std::clamp(state.n_len - seek, 0, n_frames);
  std::copy_n(state.mel.begin() + static_cast<std::ptrdiff_t>(seek) * n_mels,
              static_cast<std::ptrdiff_t>(available) * n_mels, window.begin());
  std::int32_t n_enc = 0;
  if (tw::run_encoder(session, *ctx.model, window.data(), n_mels, n_frames, false, n_enc) != TRANSCRIBE_OK) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_encode_internal: failed to encode\n");
    return false;
  }
  state.timings.encode_us += now_us() - start;
  state.timings.n_encode += 1;
  const std::int64_t cross_start = now_us();
  set_threads(state, session.n_threads);
  // The caches can be sized only now, because n_enc is reported by the encoder run. One cache is
  // enough here; use_decoders adds the others.
  if (!ensure_caches(ctx, state, n_enc, 1)) {
    return false;
  }
  tw::WhisperKVCache& first = state.caches[0];
  if (!tw::ensure_compute_ctx(session, kGraphCtxBytes)) {
    return false;
  }
  const tw::WhisperDecoderGraph g =
      tw::build_cross_kv(session.compute_ctx, ctx.model->tensors, ctx.model->hparams, first, session.enc_out, n_enc);
  if (g.graph == nullptr || !tw::allocate_graph(session, g.graph) || !tw::compute_graph(session, g.graph)) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_encode_internal: failed to compute the cross-attention rows\n");
    return false;
  }
  first.cross_ready = true;
  // The other decoders' cross rows are copied when an attempt first needs them.
  for (std::size_t j = 1; j < state.caches.size(); ++j) {
    // A flag left true would let decoder j attend to the rows of the previous window.
    state.caches[j].cross_ready = false;
  }
  state.timings.decode_us += now_us() - cross_start;
  return n_decoders <= 1 || use_decoders(ctx, state, n_decoders);
}

// Gives decoders 1 to n_decoders - 1 the cross rows of cache 0, so encode_window must have filled
// that cache for the current window. Passing the present cache_n_cross means ensure_caches can
// only add caches here, not drop the filled one.
bool use_decoders(whisper_context& ctx, whisper_state& state, int n_decoders) {
  if (!ensure_caches(ctx, state, state.cache_n_cross, n_decoders)) {
    return false;
  }
  // Taken after ensure_caches, since growing the vector may move its elements and leave an earlier
  // reference dangling.
  tw::WhisperKVCache& first = state.caches[0];
  for (int j = 1; j < n_decoders; ++j) {
    tw::WhisperKVCache& cache = state.caches[static_cast<std::size_t>(j)];
    if (!cache.cross_ready) {
      // Cross rows depend on the audio and not on the tokens, so a copy gives what another graph
      // run would compute.
      ggml_backend_tensor_copy(first.cross_k, cache.cross_k);
      ggml_backend_tensor_copy(first.cross_v, cache.cross_v);
      cache.cross_ready = true;
    }
  }
  return true;
}

// Runs tokens through decoder j at positions n_past onward and writes the logits after the final
// token to last. The caller chooses n_past, and the cache's counters follow it only when the pass
// succeeds, so a failed pass leaves them as they were.
bool decode_tokens(whisper_context& ctx, whisper_state& state, int j, const std::vector<whisper_token>& tokens,
                   std::int32_t n_past, std::vector<float>& last, int row, std::vector<float>* row_logits) {
  const std::int64_t start = now_us();
  tw::WhisperSession& session = *state.ws;
  tw::WhisperKVCache& cache = state.caches[static_cast<std::size_t>(j)];
  const auto n = static_cast<std::int32_t>(tokens.size());
  // A pass may fill the context exactly: with n_ctx 448 and n_past 440, 8 tokens are accepted and
  // 9 refused. An empty token list is refused too, as there would be no last row to read.
  if (n < 1 || n_past + n > cache.n_ctx) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_decode_internal: %d tokens at %d do not fit the decoder context\n", n,
                n_past);
    return false;
  }
  if (!tw::ensure_compute_ctx(session, kGraphCtxBytes)) {
    return false;
  }
  const tw::WhisperDecoderGraph g =
      tw::build_decoder_kv(session.compute_ctx, ctx.model->tensors, ctx.model->hparams, cache, n, n_past,
                           state.cache_n_cross, 1, true, session.flash_dec);
  if (g.graph == nullptr || g.logits == nullptr || !tw::allocate_graph(session, g.graph)) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_decode_internal: failed to build the decoder pass\n");
    return false;
  }
  std::vector<std::int32_t> positions(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    // Positions go on from the cached tokens: n_past 5 with three tokens gives 5, 6 and 7.
    positions[static_cast<std::size_t>(i)] = n_past + i;
  }
  // Inputs are written only after allocate_graph, because the graph's tensors have no memory
  // before it.
  tw::set_input(g.token_ids, tokens.data(), tokens.size() * sizeof(whisper_token));
  tw::set_input(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions.data(),
                positions.size() * sizeof(std::int32_t));
  if (g.causal_mask != nullptr) {
    const auto n_keys = static_cast<std::int32_t>(g.causal_mask->ne[0]);
    std::vector<float> causal(static_cast<std::size_t>(n_keys) * static_cast<std::size_t>(n), tw::kBlocked);
    for (std::int32_t r = 0; r < n; ++r) {
      // Row r sees the cached keys, the batch tokens before it and itself. With n_past 4, row 0
      // opens keys 0 to 4 and row 1 opens keys 0 to 5; later keys stay blocked.
      for (std::int32_t k = 0; k <= n_past + r && k < n_keys; ++k) {
        causal[static_cast<std::size_t>(r) * static_cast<std::size_t>(n_keys) + static_cast<std::size_t>(k)] = 0.0f;
      }
    }
    tw::set_input(g.causal_mask, causal.data(), causal.size() * sizeof(float));
  }
  if (g.cross_mask != nullptr) {
    const std::vector<float> cross =
        tw::cross_mask_rows(static_cast<std::int32_t>(g.cross_mask->ne[0]), n, state.cache_n_cross);
    tw::set_input(g.cross_mask, cross.data(), cross.size() * sizeof(float));
  }
  if (!tw::compute_graph(session, g.graph)) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_decode_internal: failed to compute the decoder pass\n");
    return false;
  }
  cache.n_past = n_past + n;
  cache.n_used = n_past + n;
  tw::read_logits_row(g.logits, n - 1, last);
  // A negative row or a null row_logits means that only the last row is wanted. Otherwise row is
  // an index within this batch, not a position in the context, and must be below n.
  if (row >= 0 && row_logits != nullptr) {
    tw::read_logits_row(g.logits, row, *row_logits);
  }
  state.timings.decode_us += now_us() - start;
  state.timings.n_decode += 1;
  return true;
}

// Lets decoder `to` continue from what decoder `from` has processed. The counters are not copied,
// so the next decode_tokens on `to` must be given the n_past that matches the copied rows. The
// target is overwritten at once: when decoders swap places, the second copy would read rows the
// first has already replaced.
void copy_self_rows(whisper_state& state, int from, int to) {
  if (from == to) {
    return;
  }
  ggml_backend_tensor_copy(state.caches[static_cast<std::size_t>(from)].self_k,
                           state.caches[static_cast<std::size_t>(to)].self_k);
  ggml_backend_tensor_copy(state.caches[static_cast<std::size_t>(from)].self_v,
                           state.caches[static_cast<std::size_t>(to)].self_v);
}

}  // namespace whisper_compat
