// The buffered stream: audio is cut into windows of left context, chunk and look-ahead; each
// window is encoded from scratch by the offline graph under a mask that keeps every frame to its
// chunk and context, and only the chunk's frames are decoded, the predictor state carrying over.
#include "speech-engine/blocks/conformer/relative_positions.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/parakeet/parakeet_session_compute.h"
#include "speech-engine/families/parakeet/parakeet_stream_steps.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace transcribe::parakeet {
namespace {

// Context size for one window's encoder graph; the context is reset for each window, and the
// scheduler allocates the graph's tensors once it is built.
constexpr std::size_t kWindowCtxBytes = 4u * 1024u * 1024u;

// Converts between encoder frames and samples: a hop of 160 samples with a subsampling factor of 8
// gives 1280 samples per encoder frame. The cast comes before the product so that it is computed
// in 64 bits.
std::int64_t samples_per_frame(const ParakeetHParams& h) {
  return static_cast<std::int64_t>(h.hop_length) * h.subsampling_factor;
}

// Absolute end of the audio received so far. Counting the dropped samples keeps it comparable with
// samples_consumed, which does not shift when the front of the buffer is erased.
std::int64_t samples_held(const ParakeetSession& s) {
  return s.samples_dropped + static_cast<std::int64_t>(s.audio.size());
}

// Keeps the dump stage of one window open for as long as the step runs.
class WindowDumpStage {
 public:
  // Whether a stage was pushed is remembered in active_, so the destructor pops exactly when the
  // constructor pushed.
  WindowDumpStage(bool active, std::int32_t counter) : active_(active) {
    if (!active_) return;
    char stage[64];
    std::snprintf(stage, sizeof stage, "stream.chunk.%d.", counter);
    transcribe_dump_push_stage(stage);
  }
  ~WindowDumpStage() {
    if (active_) transcribe_dump_pop_stage();
  }
  // A copy would pop the same stage a second time.
  WindowDumpStage(const WindowDumpStage&) = delete;
  WindowDumpStage& operator=(const WindowDumpStage&) = delete;

 private:
  bool active_;
};

// The next window's left context reaches back at most to where the last window began, so
// nothing before that is read again and the pending audio stays one window long however long the
// stream runs.
void trim_buffered_audio(ParakeetSession& s) {
  const WindowLayout& last = s.last_window;
  // samples_consumed already includes the look-ahead, so it marks the end of the last window;
  // taking off all three parts gives that window's start. With 10 + 2 + 2 frames and 16 frames
  // consumed, audio from frame 2 on is kept.
  const std::int64_t keep_from = s.samples_consumed - last.right - last.chunk - last.left;
  // Capped at the buffer size so that the erase stays in range. It is zero or negative while the
  // last window still begins at or before the first retained sample, and then nothing is erased.
  const std::int64_t drop =
      std::min<std::int64_t>(keep_from - s.samples_dropped, static_cast<std::int64_t>(s.audio.size()));
  if (drop > 0) {
    s.audio.erase(s.audio.begin(), s.audio.begin() + drop);
    // Has to move together with the erase, since a sample's absolute position is samples_dropped
    // plus its index in the buffer.
    s.samples_dropped += drop;
  }
}

}  // namespace

// Starts a buffered stream: the window, given in encoder frames, is turned into samples once here,
// and the position, layout and decoder state of an earlier stream are reset.
void buffered_begin(ParakeetSession& s, const BufferedWindow& window) {
  const std::int64_t spf = samples_per_frame(s.parakeet().hparams);
  s.window = window;
  s.left_samples = window.left * spf;
  s.chunk_samples = window.chunk * spf;
  s.right_samples = window.right * spf;
  s.samples_consumed = 0;
  // The next layout is derived from the previous one, so a new stream has to start from an empty
  // layout.
  s.last_window = WindowLayout{};
  s.first_window_done = false;
  s.window_counter = 0;
  s.buffered_mode = true;
  reset_stream_decoder(s);
}

// Encodes and decodes one window that ends n_new samples after samples_consumed. With `final` set,
// the look-ahead is decoded as well and a window too short for the frontend is not an error. The
// position, last layout and counter advance only at the very end, so an early error return leaves
// them unchanged.
transcribe_status buffered_window(ParakeetSession& s, std::int64_t n_new, bool final) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  const ParakeetModel& m = s.parakeet();
  const ParakeetHParams& h = m.hparams;
  if (!m.frontend) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet buffered: model has no MelFrontend");
  const std::int64_t spf = samples_per_frame(h);
  // Guards the divisions by spf below.
  if (spf <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  const WindowLayout layout =
      next_window(s.last_window, n_new, final, s.left_samples, s.chunk_samples, s.right_samples);
  const std::int64_t width = layout.left + layout.chunk + layout.right;
  // Whole encoder frames covered by real window audio; both masks use it to tell these from frames
  // that the padding adds.
  const std::int64_t valid = width / spf;
  // Absolute position of the window's first sample. With 14 frames consumed, 2 new and a width of
  // 14, the window starts at frame 2.
  const std::int64_t first = s.samples_consumed + n_new - width;
  // Starts as zeros, so positions before the stream's start or outside the retained audio stay
  // silent.
  std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)), 0.0f);
  for (std::int64_t k = 0; k < width; ++k) {
    const std::int64_t local = first + k - s.samples_dropped;
    if (first + k >= 0 && local >= 0 && local < static_cast<std::int64_t>(s.audio.size())) {
      samples[static_cast<std::size_t>(k)] = s.audio[static_cast<std::size_t>(local)];
    }
  }
  const bool dumping = transcribe_dump_enabled();
  // Declared at function scope so that the encoder dumps further down also fall under this
  // window's prefix.
  const WindowDumpStage stage(dumping, s.window_counter);
  if (dumping) {
    const std::int64_t shape[1] = {width};
    dump_host_f32("audio_in", samples.data(), width, shape, 1, "buffered_streaming.audio_in");
  }

  std::int32_t n_mels = 0;
  std::int32_t n_frames = 0;
  std::int64_t start = ggml_time_us();
  // An empty window takes the same status as one too short for the frontend, so the test below
  // handles both.
  const int mel_status = samples.empty()
                             ? TRANSCRIBE_ERR_INVALID_ARGUMENT
                             : m.frontend->compute(samples.data(), samples.size(), s.mel, n_mels, n_frames, 0);
  s.frontend_us += ggml_time_us() - start;
  // A last window too short for one log-mel frame has nothing to decode.
  const bool nothing_to_encode = final && mel_status == TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (mel_status != 0 && !nothing_to_encode) {
    return fail(static_cast<transcribe_status>(mel_status), "parakeet buffered: MelFrontend::compute failed (%s)",
                transcribe_status_str(static_cast<transcribe_status>(mel_status)));
  }
  if (!nothing_to_encode) {
    if (!reset_compute_ctx(s, kWindowCtxBytes)) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet buffered: ggml_init for compute_ctx failed");
    }
    const RcWindow rc{s.window.left, s.window.chunk, s.window.right, static_cast<std::int32_t>(valid)};
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, h, n_frames, kv_precision_code(s.precision),
                                         m.backend_name.c_str(), &rc, 1, false);
    if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr || !ensure_sched(s)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The graph is new for each window, so the scheduler's assignments for the previous graph are
    // cleared before this one is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    start = ggml_time_us();
    // Inputs are written only after allocation, because before it the tensors have no memory
    // behind them.
    set_input(g.mel_in, s.mel);
    const std::int64_t t = g.enc_out->ne[1];
    if (g.pos_emb != nullptr) {
      const std::int64_t p = g.pos_emb->ne[1];
      // Half the table lies on each side of distance zero: 27 rows give 13.
      conformer::relative_position_table(h.d_model, p, (p - 1) / 2, s.inv_freq, s.pos_buf);
      set_input(g.pos_emb, s.pos_buf);
    }
    if (g.conv_pad_mask != nullptr) {
      const std::int64_t n = g.conv_pad_mask->ne[0];
      std::vector<float> mask(static_cast<std::size_t>(n), 0.0f);
      // The min keeps the fill inside the mask when the graph has fewer frames than `valid`.
      std::fill_n(mask.begin(), std::min(n, valid), 1.0f);
      set_input(g.conv_pad_mask, mask);
      if (dumping) {
        const std::int64_t shape[1] = {n};
        dump_host_f32("enc.conv.pad_mask", mask.data(), n, shape, 1, "encoder.conv.pad_mask");
      }
    }
    if (g.chunked_mask != nullptr) set_input(g.chunked_mask, fill_buffered_chunk_mask(t, valid, s.window));
    if (const transcribe_status status = fill_prompt_input(s, g, t, 1, s.stream_params.language, "parakeet buffered");
        status != TRANSCRIBE_OK) {
      return status;
    }
    transcribe_set_n_threads(s.sched, s.n_threads);
    if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet buffered: sched_graph_compute failed (%d)",
                  static_cast<int>(status));
    }
    s.encode_us += ggml_time_us() - start;
    if (dumping && g.final != nullptr) dump_tensor("enc.final", g.final, "encoder");
    if (t <= 0) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet buffered: encoder produced %d frames", static_cast<int>(t));
    }
    s.enc_host.resize(static_cast<std::size_t>(h.d_model * t));
    ggml_backend_tensor_get(g.enc_out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));

    // The left-context frames were encoded only to give the chunk its context, so decoding starts
    // behind them.
    const std::int64_t left_frames = layout.left / spf;
    if (left_frames < t) {
      // For 10 + 2 + 2 frames, a normal window decodes rows 10 and 11 and leaves the look-ahead
      // for the next window; a final one decodes rows 10 to 13, as no window follows.
      const std::int64_t n_decode = final ? t - left_frames : std::min(t - left_frames, layout.chunk / spf);
      if (n_decode > 0) {
        const float* rows = s.enc_host.data() + left_frames * h.d_model;
        if (dumping) {
          const std::int64_t shape[2] = {n_decode, h.d_model};
          dump_host_f32("enc_out", rows, n_decode * h.d_model, shape, 2, "buffered_streaming.enc_out");
        }
        start = ggml_time_us();
        const transcribe_status status =
            decode_rnnt_stream(m.decoder, rows, static_cast<std::int32_t>(n_decode), h.d_model, s.stream_predictor,
                               s.stream_last_token, s.stream_frame_offset, s.n_threads, s.emitted);
        s.decode_us += ggml_time_us() - start;
        if (status != TRANSCRIBE_OK) return status;
        // Advanced only after a successful decode, so that the next window's frames are numbered
        // from where this one stopped.
        s.stream_frame_offset += static_cast<std::int32_t>(n_decode);
      }
    }
  }
  // Also reached when there was nothing to encode, so the short remainder still counts as
  // consumed.
  s.samples_consumed += n_new;
  s.last_window = layout;
  ++s.window_counter;
  s.first_window_done = true;
  return TRANSCRIBE_OK;
}

// Appends the audio and runs as many windows as it completes, possibly none or several. The result
// is published once, after the loop, and only if tokens were added.
transcribe_status buffered_feed(ParakeetSession& s, const float* pcm, std::int32_t n_samples, StreamUpdate* update) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  append_stream_audio(s, pcm, n_samples);
  const std::size_t tokens_before = s.emitted.size();
  if (!s.parakeet().frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  for (;;) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // The first window has to wait for its look-ahead too. Later ones need just one chunk of new
    // audio, since the previous look-ahead supplies the rest: with chunk 2 and look-ahead 2,
    // windows run at 4, 6 and 8 frames.
    const std::int64_t needed = s.first_window_done ? s.chunk_samples : s.chunk_samples + s.right_samples;
    // A need below one sample would never advance samples_consumed, and the loop would not end.
    if (needed < 1 || s.samples_consumed + needed > samples_held(s)) break;
    if (const transcribe_status status = buffered_window(s, needed, false); status != TRANSCRIBE_OK) return status;
  }
  trim_buffered_audio(s);
  const bool changed = s.emitted.size() != tokens_before;
  if (changed) {
    publish_stream_result(s);
    // Samples to microseconds: 16000 consumed samples at 16 kHz give 1000000.
    s.stream_audio_processed_us =
        s.samples_consumed * 1000000 / std::max<std::int64_t>(s.parakeet().hparams.sample_rate, 1);
  }
  fill_stream_update(s, changed, update);
  return TRANSCRIBE_OK;
}

// Flushes the stream: what is left runs as one final window, then the result is rebuilt and the
// counts and times are set to their closing values.
transcribe_status buffered_finish(ParakeetSession& s, StreamUpdate* update) {
  const std::size_t tokens_before = s.emitted.size();
  const std::int64_t unconsumed = samples_held(s) - s.samples_consumed;
  // The last window's look-ahead was only context so far; a final window decodes it.
  if (unconsumed > 0 || (s.first_window_done && s.last_window.right > 0)) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // With no unconsumed samples n_new is 0, and the window serves only to decode the look-ahead
    // of the last one.
    if (const transcribe_status status = buffered_window(s, std::max<std::int64_t>(unconsumed, 0), true);
        status != TRANSCRIBE_OK) {
      return status;
    }
  }
  // Without new tokens a rebuild is still needed if no valid result exists yet or a tail was left
  // out of the published text.
  if (s.emitted.size() != tokens_before || !s.valid || s.stream_tail_left_out) {
    rebuild_stream_result(s, Tokenizer::CutTail::replace);
  }
  s.stream_audio_processed_us = s.stream_audio_fed_us;
  s.stream_n_tokens = static_cast<std::int32_t>(s.tokens.size());
  s.stream_n_words = 0;
  s.stream_n_segments = 0;
  ++s.stream_n_updates;
  fill_stream_update(s, s.valid, update);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
