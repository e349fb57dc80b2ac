// The session's stream operations: the mode follows the model's attention style, a stream is
// open from a successful begin to its finish or reset, and both modes report through the same
// update record and rebuild the result the same way.
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/run/run_path.h"
#include "speech-engine/families/parakeet/parakeet_result.h"
#include "speech-engine/families/parakeet/parakeet_stream_steps.h"

#include <algorithm>

#include <cmath>
#include <string>

namespace transcribe::parakeet {
namespace {

enum class StreamMode { none, cache_aware, buffered };

// Only the two chunked attention styles can stream; with any other, stream_check and stream_begin
// answer that streaming is not implemented.
StreamMode mode_of(const ParakeetModel& m) {
  switch (m.hparams.att_context_style) {
    case kStyleChunkedLimited: return StreamMode::cache_aware;
    case kStyleChunkedLimitedWithRc: return StreamMode::buffered;
    default: return StreamMode::none;
  }
}

bool usable(const ParakeetSession& s) { return s.model != nullptr && !s.parakeet().backends.backends.empty(); }

std::int64_t stream_ms(std::int64_t frames, double frame_ms) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * frame_ms));
}

// The copy keeps its own texts, so a caller's strings need not outlive the stream; the
// extension record is read only at begin.
void copy_run_params(ParakeetSession& s, const transcribe_run_params& params) {
  // The plain copy still holds the caller's pointers, which the lines below replace.
  s.stream_params = params;
  s.stream_language = params.language != nullptr ? params.language : "";
  s.stream_target_language = params.target_language != nullptr ? params.target_language : "";
  // Null stays null, so an unset language remains distinct from an empty one. The pointer leads
  // into stream_language, so changing that string later would leave it dangling.
  s.stream_params.language = params.language != nullptr ? s.stream_language.c_str() : nullptr;
  s.stream_params.target_language = params.target_language != nullptr ? s.stream_target_language.c_str() : nullptr;
  s.stream_params.ext = nullptr;
}

}  // namespace

// Resolves the extension just as stream_begin does but throws the values away and keeps only the
// status, so no stream state changes. The run parameters are not looked at here; stream_begin
// validates them.
transcribe_status ParakeetSession::stream_check(const transcribe_run_params& /*params*/, const void* ext) {
  if (!usable(*this)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const ParakeetHParams& h = parakeet().hparams;
  switch (mode_of(parakeet())) {
    case StreamMode::cache_aware: {
      std::int32_t left = 0;
      std::int32_t right = 0;
      return resolve_att_context(h, ext, left, right);
    }
    case StreamMode::buffered: {
      BufferedWindow w;
      return resolve_buffered_window(h, ext, w);
    }
    default: return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
}

transcribe_status ParakeetSession::stream_begin(const transcribe_run_params& params, const void* ext) {
  if (!usable(*this)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const StreamMode mode = mode_of(parakeet());
  if (mode == StreamMode::none) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  if (const transcribe_status status = transcribe_validate_run_params(this, params); status != TRANSCRIBE_OK) {
    return status;
  }
  transcribe_dump_init();
  const ParakeetHParams& h = parakeet().hparams;
  std::int32_t left = 0;
  std::int32_t right = 0;
  BufferedWindow w;
  const transcribe_status resolved =
      mode == StreamMode::cache_aware ? resolve_att_context(h, ext, left, right) : resolve_buffered_window(h, ext, w);
  // Everything that can reject the request has run by now, so a rejected begin leaves an open
  // stream and its result as they were.
  if (resolved != TRANSCRIBE_OK) return resolved;

  // A new stream never shows the last one's text, even when it stays silent.
  stream_active = 0;
  clear_result();
  frontend_us = 0;
  encode_us = 0;
  decode_us = 0;
  aborted = false;
  audio.clear();
  samples_dropped = 0;
  samples_fed = 0;
  stream_tail_left_out = false;
  emitted.clear();
  copy_run_params(*this, params);
  // A failure here returns with stream_active still 0: the old stream is gone, the new one isn't
  // open, and feeding needs another begin.
  if (mode == StreamMode::cache_aware) {
    if (const transcribe_status status = cache_aware_begin(*this, left, right); status != TRANSCRIBE_OK) {
      return status;
    }
  } else {
    buffered_begin(*this, w);
  }
  stream_active = 1;
  return TRANSCRIBE_OK;
}

transcribe_status ParakeetSession::stream_feed(const float* pcm, std::int32_t n_samples, StreamUpdate* update) {
  // A feed of zero samples is valid, even with a null pointer; a null pointer with samples is not.
  if (stream_active != 1 || !usable(*this) || n_samples < 0 || (pcm == nullptr && n_samples > 0)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return buffered_mode ? buffered_feed(*this, pcm, n_samples, update) : cache_aware_feed(*this, pcm, n_samples, update);
}

transcribe_status ParakeetSession::stream_finish(StreamUpdate* update) {
  if (stream_active != 1 || !usable(*this)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_status status = buffered_mode ? buffered_finish(*this, update) : cache_aware_finish(*this, update);
  // A failed finish leaves the stream open, so the caller can still finish or reset it.
  if (status == TRANSCRIBE_OK) stream_active = 0;
  return status;
}

// Drops the pending audio and closes the stream but leaves tokens and text alone; the next
// successful begin clears them.
transcribe_status ParakeetSession::stream_reset() {
  audio.clear();
  stream_active = 0;
  return TRANSCRIBE_OK;
}

void reset_stream_decoder(ParakeetSession& s) {
  const ParakeetDecoder& decoder = s.parakeet().decoder;
  // The predictor state is sized from the decoder's own layers, so it always fits the model in
  // use. The last token and the frame offset must go back together with it, as all three describe
  // one position in the stream.
  reset_predictor_state(s.stream_predictor, static_cast<std::int32_t>(decoder.predictor.layers.size()),
                        decoder.predictor.hidden);
  s.stream_last_token = -1;
  s.stream_frame_offset = 0;
}

void append_stream_audio(ParakeetSession& s, const float* pcm, std::int32_t n_samples) {
  if (n_samples > 0) s.audio.insert(s.audio.end(), pcm, pcm + n_samples);
  s.samples_fed += n_samples;
  // Worked out from the running total, not summed per feed, so rounding doesn't build up. Three
  // feeds of 5 samples give 15 * 1000000 / 16000 = 937 us, where adding 312 three times would give
  // 936.
  s.stream_audio_fed_us = s.samples_fed * 1000000 / 16000;
}

void rebuild_stream_result(ParakeetSession& s, Tokenizer::CutTail tail) {
  // Each call rebuilds the result from all emitted tokens instead of extending it. The vectors
  // must be empty because the token count below doubles as the index into texts.
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.stream_tail_left_out = false;
  if (s.emitted.empty()) {
    s.valid = false;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    return;
  }
  const Tokenizer& tokenizer = s.parakeet().tokenizer_;
  const bool keep_special = keeps_special_tokens(s.stream_params);
  const double ms = frame_ms(s.parakeet().hparams);
  // A token's span ends with the audio fed so far; the last encoder frame may reach past it.
  const std::int64_t end_ms = s.stream_audio_fed_us / 1000;
  std::vector<std::int32_t> ids;
  for (const EmittedToken& emitted : s.emitted) {
    if (keep_special || !is_hidden_token(tokenizer, emitted.id)) ids.push_back(emitted.id);
  }
  const auto n_ids = static_cast<std::int32_t>(ids.size());
  std::vector<std::string> texts = tokenizer.decode_each(ids.data(), n_ids, tail);
  // Must skip exactly the tokens left out of ids, or texts would be paired with the wrong tokens.
  for (const EmittedToken& emitted : s.emitted) {
    if (!keep_special && is_hidden_token(tokenizer, emitted.id)) continue;
    transcribe::transcribe_token token;
    token.id = emitted.id;
    token.text = std::move(texts[s.tokens.size()]);
    token.p = emitted.confidence;
    token.t0_ms = std::min(stream_ms(emitted.frame, ms), end_ms);
    token.t1_ms = std::min(stream_ms(static_cast<std::int64_t>(emitted.frame) + emitted.duration, ms), end_ms);
    token.segment = 0;
    // Streams build no words, so there is no index to refer to.
    token.word = -1;
    s.tokens.push_back(std::move(token));
  }
  std::string text = tokenizer.decode(ids.data(), n_ids, tail);
  // The text is decoded a second time without the tail option, and any difference means that
  // something at the end was held back. The comparison uses the raw text, since trimming spaces
  // first could hide a difference.
  s.stream_tail_left_out = tail == Tokenizer::CutTail::leave_out && text != tokenizer.decode(ids.data(), n_ids);
  std::string collapsed;
  for (const char c : text) {
    if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed.push_back(c);
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  s.text = std::move(collapsed);
  s.valid = true;
  // A stream result always carries token times, whatever timestamp mode the parameters ask for.
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

// Publishes an interim result with a cut tail left out. Word and segment counts are zero because
// the rebuild empties both lists, and the update count rises on every call, even if the text
// stayed the same.
void publish_stream_result(ParakeetSession& s) {
  rebuild_stream_result(s, Tokenizer::CutTail::leave_out);
  s.stream_n_tokens = static_cast<std::int32_t>(s.tokens.size());
  s.stream_n_words = 0;
  s.stream_n_segments = 0;
  ++s.stream_n_updates;
}

void fill_stream_update(const ParakeetSession& s, bool changed, StreamUpdate* update) {
  if (update == nullptr) return;
  update->changed = changed;
  update->n_updates = s.stream_n_updates;
  update->audio_fed_ms = s.stream_audio_fed_us / 1000;
  update->audio_processed_ms = s.stream_audio_processed_us / 1000;
  // Subtracted in microseconds before the division, so it can differ from the two fields above.
  // With 2500 us fed and 600 processed they show 2 and 0, while 1900 us pending shows as 1.
  update->audio_pending_ms = (s.stream_audio_fed_us - s.stream_audio_processed_us) / 1000;
}

}  // namespace transcribe::parakeet
