// Streams: audio fed in pieces is cut into encoder frames; a frame is committed (encoded for
// good, adapted and projected into cross keys and values kept on the host) once the lookahead
// of every layer's window is covered, and every decode interval the decoder runs over all
// committed frames and the result becomes the new partial text. Finish commits the rest and
// decodes the final text.
//
// The adapter's position table ends the stream: frames past it are never committed, the audio
// behind them is dropped, the truncated flag is set, one warning is logged, and feed and finish
// answer 18 from then on with the text of the frames the table covers.
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/run/run_path.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_cross.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_decode.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_encoder.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_stream_ext.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_try.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace transcribe::moonshine_streaming {
namespace {

constexpr std::int64_t kSampleRate = 16000;
constexpr std::uint64_t kExtMinSize = sizeof(transcribe_moonshine_streaming_stream_ext);
constexpr std::size_t kIntervalOffset = 16;

std::int64_t samples_to_us(std::int64_t samples) { return samples * 1000000 / kSampleRate; }

// The extension's interval (the default when there is none); 0, 1 or 14.
transcribe_status read_interval(const void* ext, std::int32_t& interval_ms) {
  interval_ms = kDefaultDecodeIntervalMs;
  MSST_TRY(transcribe_check_ext_struct(ext, kStreamExtTag, kExtMinSize));
  if (ext == nullptr) return TRANSCRIBE_OK;
  std::int32_t given = 0;
  std::memcpy(&given, static_cast<const unsigned char*>(ext) + kIntervalOffset, sizeof given);
  if (given < -1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (given >= 0) interval_ms = given;
  return TRANSCRIBE_OK;
}

void write_progress(const MoonshineStreamingSession& s, StreamUpdate* update, bool changed, bool pending) {
  if (update == nullptr) return;
  update->changed = changed;
  update->n_updates = s.stream_n_updates;
  update->audio_fed_ms = s.stream_audio_fed_us / 1000;
  update->audio_processed_ms = s.stream_audio_processed_us / 1000;
  update->audio_pending_ms = pending ? (s.stream_audio_fed_us - s.stream_audio_processed_us) / 1000 : 0;
}

// The ids of the result's token records.
std::vector<std::int32_t> hypothesis_token_ids(const MoonshineStreamingSession& s) {
  std::vector<std::int32_t> ids;
  ids.reserve(s.tokens.size());
  for (const transcribe_token& token : s.tokens) ids.push_back(token.id);
  return ids;
}

// How many leading tokens the last hypotheses agree on: all of them with an agreement depth of 1,
// else the prefix shared by the last N (0, or a negative depth, means 3) once N hypotheses have
// been seen.
std::int32_t stable_prefix(MoonshineStreamingSession& s, const std::vector<std::int32_t>& ids) {
  const std::int64_t depth = s.stream_value;
  if (depth == 1) return static_cast<std::int32_t>(ids.size());
  const std::size_t n = depth > 1 ? static_cast<std::size_t>(depth) : 3;
  s.history.push_back(ids);
  while (s.history.size() > n) s.history.pop_front();
  if (s.history.size() < n) return 0;
  const std::vector<std::int32_t>& oldest = s.history.front();
  std::size_t shared = oldest.size();
  for (const std::vector<std::int32_t>& other : s.history) {
    std::size_t k = 0;
    while (k < shared && k < other.size() && other[k] == oldest[k]) ++k;
    shared = k;
  }
  return static_cast<std::int32_t>(shared);
}

// Encodes window frames [a - pre-roll, b), keeps frames [c, d) and commits them.
transcribe_status flush(MoonshineStreamingSession& s, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  if (!(0 <= a && a <= c && c < d && d <= b)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MoonshineStreamingHParams& h = s.streaming_model().hparams;
  const std::int64_t spf = s.samples_per_frame;
  const std::int32_t preroll = std::min(a, s.preroll_frames);
  const std::int64_t slice_start = spf * (a - preroll);
  if (slice_start < s.pcm_start) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                static_cast<long long>(slice_start), static_cast<long long>(s.pcm_start));
  }
  if (static_cast<std::int64_t>(s.pcm.size()) < std::int64_t{b} * spf - s.pcm_start) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t window_frames = std::int64_t{b} - a + preroll;
  const std::int64_t n_samples = window_frames * spf;
  if (n_samples > std::numeric_limits<std::int32_t>::max()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> frames;
  std::int32_t n_frames = 0;
  MSST_TRY(encode_window(s, s.pcm.data() + (slice_start - s.pcm_start), static_cast<std::int32_t>(n_samples), false,
                         frames, n_frames));
  if (n_frames != window_frames) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)",
                n_frames, static_cast<int>(window_frames));
  }
  const std::size_t first = static_cast<std::size_t>(c - a + preroll) * static_cast<std::size_t>(h.enc_d_model);
  std::vector<float> adapted;
  MSST_TRY(run_adapter(s, frames.data() + first, d - c, c, false, adapted));
  if (adapted.size() != static_cast<std::size_t>(d - c) * static_cast<std::size_t>(h.dec_d_model)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  MSST_TRY(cross_kv_proj(s, adapted.data(), d - c, s.host_cross_k, s.host_cross_v));
  s.n_committed = d;
  return TRANSCRIBE_OK;
}

// Commits every frame up to `ready` (at most the position table's rows), encoding up to
// `total` frames; `beyond` tells whether ready frames lie past the table.
transcribe_status commit_ready(MoonshineStreamingSession& s, std::int64_t total, std::int64_t ready, bool& beyond) {
  const std::int32_t positions = s.streaming_model().hparams.max_position_embeddings;
  beyond = ready > positions;
  const std::int32_t commit_to = static_cast<std::int32_t>(std::min<std::int64_t>(ready, positions));
  if (commit_to <= s.n_committed) return TRANSCRIBE_OK;
  const std::int32_t window_end =
      static_cast<std::int32_t>(std::min<std::int64_t>(total, std::int64_t{commit_to} + s.lookahead_frames));
  const std::int32_t window_start = std::max(0, s.n_committed - s.left_context_frames);
  MSST_TRY(flush(s, window_start, window_end, s.n_committed, commit_to));
  s.stream_audio_processed_us = samples_to_us(std::int64_t{s.samples_per_frame} * s.n_committed);
  return TRANSCRIBE_OK;
}

// Once the table is full the stream keeps no audio; the first time it is passed, the warning.
void note_table_end(MoonshineStreamingSession& s, bool beyond) {
  if (!beyond) return;
  if (s.n_committed >= s.streaming_model().hparams.max_position_embeddings) {
    s.pcm_start += static_cast<std::int64_t>(s.pcm.size());
    s.pcm.clear();
  }
  if (!s.past_position_table) {
    s.past_position_table = true;
    s.truncated = true;
    warn_position_table(s.streaming_model().hparams, "stream");
  }
}

bool table_full(const MoonshineStreamingSession& s) {
  return s.n_committed >= s.streaming_model().hparams.max_position_embeddings;
}

}  // namespace

transcribe_status MoonshineStreamingSession::stream_check(const transcribe_run_params& params, const void* ext) {
  if (!loaded()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // No engine check precedes a stream, so it refuses here what a single run is refused.
  MSST_TRY(transcribe_validate_run_params(this, params));
  std::int32_t interval_ms = 0;
  return read_interval(ext, interval_ms);
}

transcribe_status MoonshineStreamingSession::stream_begin(const transcribe_run_params& params, const void* ext) {
  MSST_TRY(stream_check(params, ext));
  std::int32_t interval_ms = 0;
  MSST_TRY(read_interval(ext, interval_ms));
  transcribe_dump_init();
  const MoonshineStreamingHParams& h = streaming_model().hparams;
  pcm.clear();
  pcm_start = 0;
  samples_fed = 0;
  host_cross_k.assign(static_cast<std::size_t>(h.dec_n_layers), {});
  host_cross_v.assign(static_cast<std::size_t>(h.dec_n_layers), {});
  n_committed = 0;
  n_decoded = 0;
  history.clear();
  past_position_table = false;
  left_context_frames = left_context_of(h);
  lookahead_frames = lookahead_of(h);
  preroll_frames = 4;
  samples_per_frame = 4 * h.frame_len;
  run_params = params;
  const std::int64_t per_frame = std::int64_t{samples_per_frame} * 1000;
  decode_interval_frames = static_cast<std::int32_t>(
      std::max<std::int64_t>(1, (std::int64_t{interval_ms} * kSampleRate + per_frame - 1) / per_frame));
  kv.n_past = 0;
  kv.cross_ready = false;
  frontend_us = encode_us = decode_us = 0;
  // A new stream starts from an empty result and zero counters, whatever came before; the
  // agreement depth is the caller's setting and stays.
  const std::int64_t depth = stream_value;
  clear_result();
  stream_value = depth;
  truncated = false;
  aborted = false;
  return TRANSCRIBE_OK;
}

transcribe_status MoonshineStreamingSession::stream_feed(const float* samples, std::int32_t n_samples,
                                                         StreamUpdate* update) {
  // Before any arithmetic: a stream must have begun, and the samples must be there.
  if (!loaded() || samples_per_frame <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (n_samples < 0 || (n_samples > 0 && samples == nullptr)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (table_full(*this)) {
    pcm_start += n_samples;
  } else {
    pcm.insert(pcm.end(), samples, samples + n_samples);
  }
  samples_fed += n_samples;
  stream_audio_fed_us = samples_to_us(samples_fed);
  const std::int64_t total = (static_cast<std::int64_t>(pcm.size()) + pcm_start) / samples_per_frame;
  const std::int64_t ready = total - lookahead_frames;
  bool beyond = false;
  MSST_TRY(commit_ready(*this, total, ready, beyond));
  const std::int64_t keep_from =
      std::int64_t{std::max(0, n_committed - preroll_frames - left_context_frames)} * samples_per_frame;
  if (keep_from > pcm_start && keep_from - pcm_start < static_cast<std::int64_t>(pcm.size())) {
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(keep_from - pcm_start));
    pcm_start = keep_from;
  }
  bool changed = false;
  if (n_committed > n_decoded && n_committed - n_decoded >= decode_interval_frames) {
    const std::string previous = text;
    MSST_TRY(decode(*this, false));
    stream_n_tokens = std::max(stream_n_tokens, stable_prefix(*this, hypothesis_token_ids(*this)));
    if (text != previous) {
      ++stream_n_updates;
      changed = true;
    }
  }
  note_table_end(*this, beyond);
  write_progress(*this, update, changed, true);
  return past_position_table ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status MoonshineStreamingSession::stream_finish(StreamUpdate* update) {
  if (!loaded() || samples_per_frame <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (pcm.empty() && pcm_start == 0) {
    stream_audio_processed_us = stream_audio_fed_us;
    ++stream_n_updates;
    write_progress(*this, update, false, false);
    return TRANSCRIBE_OK;
  }
  const MoonshineStreamingHParams& h = streaming_model().hparams;
  bool beyond = false;
  if (!table_full(*this)) {
    const std::int64_t heard = static_cast<std::int64_t>(pcm.size()) + pcm_start;
    const std::int64_t padded = (heard + h.frame_len - 1) / h.frame_len * h.frame_len;
    pcm.resize(pcm.size() + static_cast<std::size_t>(padded - heard), 0.0f);
    const std::int64_t total = padded / samples_per_frame;
    // No lookahead is held back: every whole frame is committed.
    if (const transcribe_status status = commit_ready(*this, total, total, beyond); status != TRANSCRIBE_OK) {
      write_progress(*this, update, valid, true);
      return status;
    }
  }
  if (n_committed <= 0) {
    stream_audio_processed_us = stream_audio_fed_us;
    ++stream_n_updates;
    write_progress(*this, update, false, false);
    return TRANSCRIBE_OK;
  }
  if (n_committed > n_decoded || !valid) {
    if (const transcribe_status status = decode(*this, true); status != TRANSCRIBE_OK) {
      write_progress(*this, update, valid, true);
      return status;
    }
  }
  note_table_end(*this, beyond);
  stream_audio_processed_us = stream_audio_fed_us;
  stream_n_segments = static_cast<std::int32_t>(segments.size());
  stream_n_words = static_cast<std::int32_t>(words.size());
  stream_n_tokens = static_cast<std::int32_t>(tokens.size());
  history.clear();
  ++stream_n_updates;
  write_progress(*this, update, valid, false);
  return past_position_table ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status MoonshineStreamingSession::stream_reset() {
  pcm.clear();
  pcm_start = 0;
  for (std::vector<float>& rows : host_cross_k) rows.clear();
  for (std::vector<float>& rows : host_cross_v) rows.clear();
  n_committed = 0;
  n_decoded = 0;
  history.clear();
  past_position_table = false;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
