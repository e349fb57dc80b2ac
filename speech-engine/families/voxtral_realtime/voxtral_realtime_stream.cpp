// Streaming: audio arrives in pieces; each processing step recomputes the mel frames near the end
// of the audio, pushes the complete new frames through the chunked encoder, and lets the decoder
// advance one position per new audio token as the offline road would, over a ring of cache rows
// with a sliding window. Finishing pads the audio as the offline road frames a clip.
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_stream.h"
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/voxtral_realtime/detail/graph_helpers.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_ada.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_clip.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_decoder_graph.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_encoder_graph.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_model.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_stream_graph.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

namespace transcribe::voxtral_realtime {
namespace {

// Turns pieces of audio into a growing transcript, carrying its state between calls in the
// session's StreamState. stream_begin must come first: it readies the caches, zeroes the
// convolution states and fixes the delay. stream_feed collects samples until an interval's worth
// is new, then calls stream_process, as stream_finish does with flushing set. There encoder_part
// turns mel frames into rows of held, prefill_part runs the prompt once enough rows exist, and
// step_part uses up one row per token. Indices count from the stream's start, so trimming a buffer
// must move its base index too.
constexpr std::size_t kStreamCtxMib = 64;
constexpr std::size_t kChunkCtxMib = 256;
// Byte offsets of two 32-bit fields in the caller's extension struct: the delay fills bytes 16 to
// 19 and the interval 20 to 23, so a struct below 24 bytes cannot hold both.
constexpr std::size_t kDelayOffset = 16;
constexpr std::size_t kIntervalOffset = 20;
constexpr std::uint64_t kExtMinSize = 24;
constexpr std::int32_t kDefaultIntervalMs = 1000;
// The mel frames before the first unconsumed one that each step recomputes.
constexpr std::int64_t kMelOverlap = 4;
// The level of performance and timing reports.
constexpr int kPerformanceLevel = 4;

bool usable(const Session& s) { return s.model != nullptr && !s.realtime().backends.backends.empty(); }

bool allowed_delay(std::int32_t d) { return d == -1 || (d >= 1 && d <= 15) || d == 30; }

// Both outputs start at -1, so a null ext that passes the check leaves stream_begin to pick its
// defaults. The memcpy puts no alignment demand on the caller's pointer. An interval of 0 is
// accepted and lets a feed process without waiting.
transcribe_status read_ext(const void* ext, std::int32_t& delay, std::int32_t& interval) {
  delay = -1;
  interval = -1;
  if (transcribe_status status = transcribe_check_ext_struct(ext, kStreamExtTag, kExtMinSize);
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (ext == nullptr) return TRANSCRIBE_OK;
  std::memcpy(&delay, static_cast<const unsigned char*>(ext) + kDelayOffset, sizeof delay);
  std::memcpy(&interval, static_cast<const unsigned char*>(ext) + kIntervalOffset, sizeof interval);
  return allowed_delay(delay) && interval >= -1 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

std::int64_t rate_of(const HParams& h) { return std::max<std::int64_t>(h.fe_sample_rate, 1); }

// Samples received since begin: the retained ones and those already dropped before them. The fed
// time is worked out from this count, not from the retained samples, which are trimmed as the
// stream goes on.
std::int64_t received_samples(const StreamState& st) {
  return st.first_retained + static_cast<std::int64_t>(st.retained.size());
}

transcribe_status new_context(Session& s, std::size_t mib) {
  if (transcribe_reset_graph_ctx(&s, mib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  return TRANSCRIBE_OK;
}

// Runs n_mel new mel frames through the convolutions in one graph, then the resulting n_mel / 2
// frames through the transformer in chunks. n_mel must be a multiple of 2 * downsample_factor, and
// W is the absolute index of the first frame in s.mel.
transcribe_status encoder_part(Session& s, const Model& m, std::int64_t W, std::int32_t frames, std::int64_t n_mel) {
  StreamState& st = s.stream;
  const HParams& h = m.hparams;
  const std::size_t bins = static_cast<std::size_t>(h.enc_num_mel_bins);
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  std::int64_t start = ggml_time_us();
  // Where the unconsumed frames begin in s.mel: 4 with 296 consumed and W = 292, 0 at the start of
  // a stream.
  const auto o = static_cast<std::int32_t>(st.mel_consumed - W);
  const std::int64_t B0 = st.enc_frames;
  if (transcribe_status status = new_context(s, kStreamCtxMib); status != TRANSCRIBE_OK) return status;
  const EmbedderChunkGraph eg = embedder_chunk(s.graph_ctx, m.weights, h, static_cast<std::int32_t>(n_mel));
  if (eg.graph == nullptr || eg.out == nullptr || eg.conv1_next == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<float> chunk(bins * static_cast<std::size_t>(n_mel));
  frame_major(s.mel, h.enc_num_mel_bins, frames, o, static_cast<std::int32_t>(n_mel), chunk.data());
  if (!run_stream_graph(
          s, m, eg.graph,
          [&] {
            ggml_backend_tensor_set(eg.mel_in, chunk.data(), 0, chunk.size() * sizeof(float));
            ggml_backend_tensor_set(eg.conv0_state, st.conv0_state.data(), 0, st.conv0_state.size() * sizeof(float));
            ggml_backend_tensor_set(eg.conv1_state, st.conv1_state.data(), 0, st.conv1_state.size() * sizeof(float));
          },
          nullptr)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::vector<float> embedded = read_floats(eg.out);
  // Left context for the next call: the last two mel frames for one convolution, the graph's
  // conv1_next for the other. Without them the convolutions could not see across the boundary
  // between calls.
  st.conv0_state.assign(chunk.end() - static_cast<std::ptrdiff_t>(2 * bins), chunk.end());
  st.conv1_state = read_floats(eg.conv1_next);
  st.mel_consumed += n_mel;
  st.conv_us += ggml_time_us() - start;

  start = ggml_time_us();
  const std::int32_t S = h.downsample_factor;
  // Rounded down to a multiple of S, as remaining also is, so each chunk projects to a whole
  // number of audio tokens.
  const std::int32_t chunk_frames = kEncoderChunkFrames - kEncoderChunkFrames % S;
  const std::size_t d = static_cast<std::size_t>(h.enc_d_model);
  std::int64_t remaining = n_mel / 2;
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  while (remaining > 0) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(remaining, chunk_frames));
    // When the chunk would not fit, the newest keep rows move to the front. enc_base is the
    // absolute frame in slot 0, so it grows by the rows dropped: with 1000 filled and a window of
    // 750, 250 go. enc_base + enc_fill stays the same.
    if (st.enc_fill + n > kEncoderCacheSlots) {
      const std::int32_t keep = std::min(h.enc_sliding_window, st.enc_fill);
      compact_encoder_cache(s, m, keep, st.enc_fill);
      st.enc_base += st.enc_fill - keep;
      st.enc_fill = keep;
    }
    const std::int32_t w = st.enc_fill;
    const std::int64_t k = st.enc_frames;
    // First slot that the chunk's oldest frame can still see. A window of 750, w = 800 and n = 100
    // give r = 51 and L = 849: 749 cached rows plus the 100 new ones.
    const std::int32_t r = std::max(0, w - h.enc_sliding_window + 1);
    const std::int32_t L = w - r + n;
    if (transcribe_status status = new_context(s, kChunkCtxMib); status != TRANSCRIBE_OK) return status;
    const EncoderChunkGraph cg = encoder_chunk(s.graph_ctx, m.weights, h, st.enc_kv, n, w, r, L, s.enc_flash);
    if (cg.graph == nullptr || cg.proj_out == nullptr || cg.enc_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<std::int32_t> positions(static_cast<std::size_t>(n));
    std::iota(positions.begin(), positions.end(), static_cast<std::int32_t>(k));
    std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(L) * static_cast<std::size_t>(n), closed);
    for (std::int32_t i = 0; i < n; ++i) {
      for (std::int32_t j = 0; j < L; ++j) {
        // Comparing absolute indices keeps the mask right after a compaction: a frame sees itself
        // and at most the window - 1 frames before it.
        const std::int64_t a_j = st.enc_base + r + j;
        const std::int64_t a_i = k + i;
        if (a_j <= a_i && a_i - a_j < h.enc_sliding_window) {
          mask[static_cast<std::size_t>(i) * static_cast<std::size_t>(L) + static_cast<std::size_t>(j)] = open;
        }
      }
    }
    const float* frames_in = embedded.data() + static_cast<std::size_t>(k - B0) * d;
    std::int64_t compute_us = 0;
    if (!run_stream_graph(
            s, m, cg.graph,
            [&] {
              ggml_backend_tensor_set(cg.embed_in, frames_in, 0, static_cast<std::size_t>(n) * d * sizeof(float));
              ggml_backend_tensor_set(cg.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
              ggml_backend_tensor_set(cg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            },
            &compute_us)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    st.enc_compute_us += compute_us;
    const std::vector<float> tokens = read_floats(cg.proj_out);
    // The rows are queued for the decoder, and the counters move, only once the chunk's graph has
    // run. S encoder frames make one row, so 148 frames with S = 4 add 37.
    st.held.insert(st.held.end(), tokens.begin(), tokens.end());
    st.enc_fill += n;
    st.enc_frames += n;
    st.produced += n / S;
    remaining -= n;
  }
  st.enc_us += ggml_time_us() - start;
  return TRANSCRIBE_OK;
}

// Decodes the whole prompt in one pass and takes the first token from its logits. stream_process
// calls it when held has a row for each prompt position and before any trimming, so held still
// starts at position 0.
transcribe_status prefill_part(Session& s, const Model& m, bool dumping) {
  StreamState& st = s.stream;
  const HParams& h = m.hparams;
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  causal_lm::kv_clear(s.kv);
  const std::vector<std::int32_t> prompt = prompt_tokens(m, st.delay);
  const auto P = static_cast<std::int32_t>(prompt.size());
  if (transcribe_status status = new_context(s, kStreamCtxMib); status != TRANSCRIBE_OK) return status;
  const PrefillGraph g = prefill(s.graph_ctx, m.weights, h, s.kv, s.ada_scale, s.dec_flash, P, false);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<std::int32_t> positions(static_cast<std::size_t>(P));
  std::iota(positions.begin(), positions.end(), 0);
  const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask_f16(P);
  if (!run_stream_graph(
          s, m, g.graph,
          [&] {
            ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(std::int32_t));
            ggml_backend_tensor_set(g.audio, st.held.data(), 0, ggml_nbytes(g.audio));
            ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
          },
          nullptr)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.kv.counters = {P, P};
  const std::vector<float> logits = read_floats(g.logits);
  if (dumping) st.prefill_logits = logits;
  const std::int32_t token = causal_lm::host_argmax(logits.data(), h.vocab_size);
  // A first end token is not part of the transcript.
  if (token != h.eos_id) st.transcript.push_back(token);
  st.current = token;
  st.dec_pos = P;
  st.prefilled = true;
  return TRANSCRIBE_OK;
}

// Advances the decoder until the available audio tokens are used up, the end token comes or
// dec_max_position is reached. The graph is allocated once and computed again for each position,
// unlike run_stream_graph, which resets the scheduler on each call.
transcribe_status step_part(Session& s, const Model& m, bool flushing, bool dumping) {
  StreamState& st = s.stream;
  const HParams& h = m.hparams;
  // Position p lives in row p % ring. The ring must be at least as long as the sliding window, or
  // two visible positions would share a row; stream_begin sees to that.
  const std::int32_t ring = s.kv.n_ctx;
  if (transcribe_status status = new_context(s, kStreamCtxMib); status != TRANSCRIBE_OK) return status;
  const StepGraph g = step(s.graph_ctx, m.weights, h, s.kv, s.ada_scale, s.dec_flash, ring);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime: stream step graph allocation failed \xE2\x80\x94 out of memory.");
  }
  transcribe_set_n_threads(s.sched, s.n_threads);
  std::int64_t limit = st.produced;
  // At the finish, decoding stops at the token count of the padded clip, even if more were
  // produced. A negative final_count leaves the limit alone.
  if (flushing && st.final_count >= 0) limit = std::min(st.final_count, st.produced);
  const std::int64_t stop = std::min<std::int64_t>(limit, h.dec_max_position);
  const std::int64_t P = 1 + kLeftPadTokens + st.delay;
  const std::size_t width = static_cast<std::size_t>(h.dec_hidden);
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(ring), closed);
  while (st.dec_pos < stop && !st.ended) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    const std::int64_t p = st.dec_pos;
    const auto position = static_cast<std::int32_t>(p);
    const std::int64_t row = p % ring;
    std::fill(mask.begin(), mask.end(), closed);
    // Opens the rows of the window ending at p: with a ring of 8, a window of 4 and p = 9,
    // positions 6 to 9 open rows 6, 7, 0 and 1. Rows outside the window stay closed although they
    // may still hold data.
    for (std::int64_t j = std::max<std::int64_t>(0, p - h.dec_sliding_window + 1); j <= p; ++j) {
      mask[static_cast<std::size_t>(j % ring)] = open;
    }
    ggml_backend_tensor_set(g.input_id, &st.current, 0, sizeof(std::int32_t));
    ggml_backend_tensor_set(g.audio, st.held.data() + static_cast<std::size_t>(p - st.first_held) * width, 0,
                            width * sizeof(float));
    ggml_backend_tensor_set(g.position, &position, 0, sizeof(position));
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Prefill yields token 0 and position P token 1, so position P + 7 yields token 8.
    if (dumping && p == P + 7) st.gen8_logits = read_floats(g.logits);
    ggml_backend_tensor_get(g.argmax, &st.current, 0, sizeof(std::int32_t));
    st.dec_pos = p + 1;
    s.kv.counters = {static_cast<std::int32_t>(std::min<std::int64_t>(ring, p + 2)),
                     static_cast<std::int32_t>((p + 1) % ring)};
    if (st.current == h.eos_id) {
      st.ended = true;
    } else {
      st.transcript.push_back(st.current);
    }
  }
  // Warns when the cap, not the audio, stopped decoding. The truncated flag keeps later steps of
  // the stream from repeating the warning; stream_begin clears it.
  if (h.dec_max_position < limit && !st.ended && st.dec_pos >= stop && !s.truncated) {
    s.truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARNING,
                   "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript "
                   "may be incomplete.",
                   h.dec_max_position);
  }
  return TRANSCRIBE_OK;
}

// Times add up over the whole stream. The encoder's overhead is the time of its chunk loop less
// graph compute: graph building, masks and transfers, for example.
void report_timing(const Session& s, const Model& m) {
  const StreamState& st = s.stream;
  const double mel = static_cast<double>(st.mel_us) / 1000.0;
  const double conv = static_cast<double>(st.conv_us) / 1000.0;
  const double enc = static_cast<double>(st.enc_us) / 1000.0;
  const double dec = static_cast<double>(st.dec_us) / 1000.0;
  const double compute = static_cast<double>(st.enc_compute_us) / 1000.0;
  const double sum = mel + conv + enc + dec;
  const auto share = [sum](double part) { return sum > 0.0 ? 100.0 * part / sum : 0.0; };
  transcribe_log(kPerformanceLevel,
                 "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
                 "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
                 mel, share(mel), conv, share(conv), enc, share(enc), compute, enc - compute, dec, share(dec), sum);
  const std::int64_t rate = rate_of(m.hparams);
  transcribe_log(
      kPerformanceLevel, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
      st.retained.size(), static_cast<double>(st.retained.size()) / static_cast<double>(rate),
      st.held.size() / static_cast<std::size_t>(std::max(m.hparams.dec_hidden, 1)), static_cast<int>(st.produced));
}

// The proj.out shape claims a row for each token produced, which holds because stream_process
// leaves held untrimmed while dumping.
void dump_stream(const Session& s, const Model& m) {
  const StreamState& st = s.stream;
  const HParams& h = m.hparams;
  if (st.produced > 0) {
    const std::int64_t shape[2] = {h.dec_hidden, st.produced};
    dump_host_f32("proj.out", st.held.data(), static_cast<std::int64_t>(st.held.size()), shape, 2, "proj");
  }
  const std::int64_t vocab[1] = {h.vocab_size};
  if (!st.prefill_logits.empty()) {
    dump_host_f32("stream.logits_raw", st.prefill_logits.data(), h.vocab_size, vocab, 1, "stream");
  }
  if (!st.gen8_logits.empty()) {
    dump_host_f32("stream.logits_raw.gen8", st.gen8_logits.data(), h.vocab_size, vocab, 1, "stream");
  }
}

}  // namespace

// The order matters: the reset releases the previous graph's allocation, allocating gives the new
// tensors their memory, and only then can set_inputs write to them. Callers read the outputs
// before the next reset. compute_us is set even when the compute fails, but not when allocation
// does.
bool run_stream_graph(Session& s, const Model& m, ggml_cgraph* graph, const std::function<void()>& set_inputs,
                      std::int64_t* compute_us) {
  (void)m;
  if (!ensure_sched(s)) return false;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral_realtime: stream graph allocation failed \xE2\x80\x94 out of memory.");
    return false;
  }
  set_inputs();
  transcribe_set_n_threads(s.sched, s.n_threads);
  const std::int64_t start = ggml_time_us();
  const bool ok = ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
  if (compute_us != nullptr) *compute_us = ggml_time_us() - start;
  return ok;
}

// Moves rows fill - keep to fill - 1 of each layer's keys and values to the layer's start; the
// caller adjusts enc_base and enc_fill. The offsets assume the F32 cache that stream_begin
// creates.
void compact_encoder_cache(Session& s, const Model& m, std::int32_t keep, std::int32_t fill) {
  const HParams& h = m.hparams;
  const causal_lm::KvCache& cache = s.stream.enc_kv;
  const std::size_t width = static_cast<std::size_t>(h.enc_n_heads) * static_cast<std::size_t>(h.enc_head_dim);
  std::vector<float> buffer(static_cast<std::size_t>(keep) * width);
  for (std::int32_t l = 0; l < h.enc_n_layers; ++l) {
    const std::size_t layer = static_cast<std::size_t>(l) * static_cast<std::size_t>(cache.n_ctx);
    for (ggml_tensor* t : {cache.k, cache.v}) {
      const std::size_t from = (layer + static_cast<std::size_t>(fill - keep)) * width * sizeof(float);
      // Source and target can overlap, as when rows 250 to 999 move to 0 to 749, so the rows pass
      // through a host buffer.
      ggml_backend_tensor_get(t, buffer.data(), from, buffer.size() * sizeof(float));
      ggml_backend_tensor_set(t, buffer.data(), layer * width * sizeof(float), buffer.size() * sizeof(float));
    }
  }
}

// Works in samples of the framed clip, where the left-pad silence comes first and received audio
// starts at lead. The early OK returns leave the result untouched and updated false.
transcribe_status stream_process(Session& s, const Model& m, bool flushing, bool* updated) {
  StreamState& st = s.stream;
  const HParams& h = m.hparams;
  if (updated != nullptr) *updated = false;
  const std::string previous = s.text;
  if (!m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (st.retained.empty() && !flushing) return TRANSCRIBE_OK;
  const std::int64_t hop = h.fe_hop_length;
  const std::int64_t spt = h.samples_per_token();
  const std::int64_t lead = kLeftPadTokens * spt;
  // Starting a few frames early means that the frames at the buffer's cut front edge are skipped
  // by encoder_part, not encoded.
  const std::int64_t W = std::max<std::int64_t>(0, st.mel_consumed - kMelOverlap);
  const std::int64_t Z = W * hop;
  const std::int64_t X = st.first_retained + static_cast<std::int64_t>(st.retained.size());
  std::int64_t E = X + lead;
  // Rounds the audio up to a whole token, then adds the delay and the extra padding. With 1280
  // samples per token, 20000 samples and a delay of 6, that is 40960 + 20480 + 21760 = 83200.
  if (flushing) E = lead + (X + spt - 1) / spt * spt + (st.delay + kRightPadExtra) * spt;
  if (E <= Z) return TRANSCRIBE_OK;

  std::vector<float> buffer(static_cast<std::size_t>(E - Z), 0.0f);
  for (std::int64_t i = 0; i < E - Z; ++i) {
    const std::int64_t sample = Z + i - lead;
    if (sample >= st.first_retained && sample < X) {
      buffer[static_cast<std::size_t>(i)] = st.retained[static_cast<std::size_t>(sample - st.first_retained)];
    }
  }
  if (Z > st.first_retained + lead) {
    // mel_consumed never goes down within a stream, so no later step starts before Z and the
    // samples ahead of it can go. first_retained moves by the same amount, which keeps
    // received_samples right.
    const std::int64_t drop =
        std::min<std::int64_t>(Z - lead - st.first_retained, static_cast<std::int64_t>(st.retained.size()));
    st.retained.erase(st.retained.begin(), st.retained.begin() + static_cast<std::ptrdiff_t>(drop));
    st.first_retained += drop;
  }

  std::int64_t start = ggml_time_us();
  std::int32_t bins = 0;
  std::int32_t frames = 0;
  if (const int status = m.frontend->compute(buffer.data(), buffer.size(), s.mel, bins, frames, s.n_threads);
      status != 0) {
    return static_cast<transcribe_status>(status);
  }
  st.mel_us += ggml_time_us() - start;
  if (bins != h.enc_num_mel_bins) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Counts the windows that fit whole in E samples, one hop apart: 48000 samples with a window of
  // 400 and a hop of 160 give 298. Frames past that wait for more audio, except at the finish,
  // which takes them all.
  const std::int64_t complete = std::max<std::int64_t>(0, (E - h.fe_win_length) / hop + 1);
  const std::int64_t e = flushing ? W + frames : std::min<std::int64_t>(W + frames, complete);
  if (e <= 4) return TRANSCRIBE_OK;
  if (flushing) st.final_count = audio_tokens(e, h.downsample_factor);
  const std::int64_t unit = 2 * std::int64_t{h.downsample_factor};
  // The convolutions halve the frames and the projector stacks downsample_factor of them, so only
  // multiples of both give whole tokens; the rest wait. With a factor of 4 and nothing consumed,
  // 298 frames give 296, hence 37 tokens.
  const std::int64_t n_mel = (e - st.mel_consumed) / unit * unit;
  if (n_mel > 0) {
    if (transcribe_status status = encoder_part(s, m, W, frames, n_mel); status != TRANSCRIBE_OK) return status;
  }

  const bool dumping = transcribe_dump_enabled();
  start = ggml_time_us();
  // The prompt spans one position, the left-pad tokens and the delay, each needing its audio row.
  // With a delay of 6 that is 39, so 37 tokens do not yet start the decoder.
  const std::int64_t P = 1 + kLeftPadTokens + st.delay;
  if (!st.prefilled && st.produced >= P) {
    if (transcribe_status status = prefill_part(s, m, dumping); status != TRANSCRIBE_OK) return status;
  }
  if (st.prefilled && !st.ended && st.dec_pos < st.produced) {
    if (transcribe_status status = step_part(s, m, flushing, dumping); status != TRANSCRIBE_OK) return status;
  }
  st.dec_us += ggml_time_us() - start;
  // Rows before dec_pos have been read and can go, and first_held moves with them. While dumping
  // they are kept for dump_stream.
  if (!dumping && st.dec_pos > st.first_held) {
    const std::size_t width = static_cast<std::size_t>(h.dec_hidden);
    const std::size_t drop = std::min(static_cast<std::size_t>(st.dec_pos - st.first_held) * width, st.held.size());
    st.held.erase(st.held.begin(), st.held.begin() + static_cast<std::ptrdiff_t>(drop));
    st.first_held = st.dec_pos;
  }
  if (flushing) {
    if (transcribe_env_flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) report_timing(s, m);
    if (dumping) dump_stream(s, m);
  }

  // The text is rebuilt from the whole transcript and replaces the single segment, so a caller
  // gets the full result so far, not an addition.
  s.text = tokens_to_text(m, st.transcript);
  s.timestamp_kind = 0;
  s.valid = true;
  s.segments.clear();
  transcribe::transcribe_segment& segment = s.segments.emplace_back();
  segment.text = s.text;
  segment.t1_ms = X * 1000 / rate_of(h);
  if (updated != nullptr) *updated = s.text != previous || flushing;
  return TRANSCRIBE_OK;
}

transcribe_status Session::stream_check(const transcribe_run_params& /*params*/, const void* ext) {
  if (!usable(*this)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::int32_t delay = 0;
  std::int32_t interval = 0;
  return read_ext(ext, delay, interval);
}

transcribe_status Session::stream_begin(const transcribe_run_params& /*params*/, const void* ext) {
  if (!usable(*this)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::int32_t delay = 0;
  std::int32_t interval = 0;
  if (transcribe_status status = read_ext(ext, delay, interval); status != TRANSCRIBE_OK) return status;
  const Model& m = realtime();
  const HParams& h = m.hparams;
  // The old cache handle is carried over the reset so that kv_free below can release it; otherwise
  // its buffers would be lost.
  causal_lm::KvCache enc_kv = stream.enc_kv;
  stream = StreamState{};
  stream.enc_kv = enc_kv;
  stream.delay = delay >= 0 ? delay : h.default_delay_tokens;
  stream.interval_ms = interval >= 0 ? interval : kDefaultIntervalMs;
  // Zeros serve as left context for the first chunk: two mel frames for one convolution, one row
  // of encoder width for the other.
  stream.conv0_state.assign(2 * static_cast<std::size_t>(h.enc_num_mel_bins), 0.0f);
  stream.conv1_state.assign(static_cast<std::size_t>(h.enc_d_model), 0.0f);
  clear_result();
  truncated = false;
  causal_lm::kv_free(stream.enc_kv);
  if (!causal_lm::kv_init(stream.enc_kv, m.primary_backend, kEncoderCacheSlots, h.enc_n_heads, h.enc_head_dim,
                          h.enc_n_layers, causal_lm::kKvTypeF32)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime stream_begin: encoder KV cache allocation failed \xE2\x80\x94 out of memory.");
  }
  causal_lm::kv_clear(stream.enc_kv);
  // A decoder cache with enough positions is kept and may be longer than the window, since
  // step_part takes its ring length from n_ctx. It is cleared either way.
  if (kv.k == nullptr || kv.n_ctx < h.dec_sliding_window) {
    causal_lm::kv_free(kv);
    if (!causal_lm::kv_init(kv, m.primary_backend, h.dec_sliding_window, h.dec_n_kv_heads, h.dec_head_dim,
                            h.dec_n_layers, kv_type_for(precision))) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "voxtral_realtime stream_begin: decoder KV cache allocation failed \xE2\x80\x94 out of memory.");
    }
  }
  causal_lm::kv_clear(kv);
  if (transcribe_status status = compute_ada_scales(*this, m, stream.delay); status != TRANSCRIBE_OK) return status;
  transcribe_dump_init();
  // Set last, so feed and finish refuse a stream whose begin failed part way.
  stream.begun = true;
  return TRANSCRIBE_OK;
}

transcribe_status Session::stream_feed(const float* pcm, std::int32_t n_samples, StreamUpdate* update) {
  if (!usable(*this)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // A stream never begun, or reset, has no caches or carried state to work with.
  if (!stream.begun) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
  const Model& m = realtime();
  if (pcm != nullptr && n_samples > 0) stream.retained.insert(stream.retained.end(), pcm, pcm + n_samples);
  const std::int64_t rate = rate_of(m.hparams);
  stream_audio_fed_us = received_samples(stream) * 1000000 / rate;
  bool processed = false;
  // Compares the samples gained since the last step with the interval: 1000 ms at 16000 Hz is
  // 16000 samples. The signed casts make a buffer shorter than the mark give a negative number,
  // not a huge one.
  if (static_cast<std::int64_t>(stream.retained.size()) - static_cast<std::int64_t>(stream.retained_at_last) >=
      rate * stream.interval_ms / 1000) {
    if (transcribe_status status = stream_process(*this, m, false, &processed); status != TRANSCRIBE_OK) {
      return status;
    }
    // Taken after the step, which may have trimmed retained; the size from before it would put off
    // the next step.
    stream.retained_at_last = stream.retained.size();
  }
  if (update != nullptr) {
    update->changed = processed;
    update->n_updates = stream_n_updates;
    update->audio_fed_ms = stream_audio_fed_us / 1000;
    update->audio_processed_ms = stream_audio_processed_us / 1000;
    update->audio_pending_ms = 0;
  }
  return TRANSCRIBE_OK;
}

// Processes what is left regardless of the interval. Both times come from all samples received, so
// fed and processed are equal in the update.
transcribe_status Session::stream_finish(StreamUpdate* update) {
  if (!usable(*this)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!stream.begun) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
  const Model& m = realtime();
  if (transcribe_status status = stream_process(*this, m, true, nullptr); status != TRANSCRIBE_OK) return status;
  if (update != nullptr) {
    const std::int64_t ms = received_samples(stream) * 1000 / rate_of(m.hparams);
    update->changed = true;
    update->n_updates = stream_n_updates;
    update->audio_fed_ms = ms;
    update->audio_processed_ms = ms;
    update->audio_pending_ms = 0;
  }
  return TRANSCRIBE_OK;
}

// Frees the encoder cache before its handle is overwritten. The decoder cache stays with the
// session, and feeding again needs a new stream_begin.
transcribe_status Session::stream_reset() {
  causal_lm::kv_free(stream.enc_kv);
  stream = StreamState{};
  stream.conv0_state.clear();
  stream.conv1_state.clear();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
