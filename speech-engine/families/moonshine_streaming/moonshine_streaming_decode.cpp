/*
 * Runs the greedy token loop over a cache whose cross rows are already filled, and derives the
 * limits around it from the hyperparameters. A stream enters through decode, which clears the old
 * result, prepares the cache, uploads the host cross rows and then starts the loop. That order
 * matters: reusing a cache marks its cross rows not ready, and the loop refuses to start until
 * they are. Each predicted token is fed back at the next position until end-of-stream or the
 * budget.
 */
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_decode.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_cross.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_decoder.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_encoder.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_try.h"

#include <algorithm>
#include <limits>

namespace transcribe::moonshine_streaming {
namespace {

std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

// Appends to the session's tokens and segments, so both must be empty on entry, as decode leaves
// them. The single segment spans all tokens.
void set_result(MoonshineStreamingSession& s, const std::vector<std::int32_t>& tokens) {
  const MoonshineStreamingModel& m = s.streaming_model();
  s.text = transcript(m, tokens);
  std::vector<std::string> texts = m.tokenizer_.decode_each(tokens.data(), static_cast<std::int32_t>(tokens.size()));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    s.tokens.push_back(transcribe_token{tokens[i], std::move(texts[i]), 0.0f, 0, 0, 0, -1});
  }
  s.segments.push_back(transcribe_segment{s.text, 0, 0, 0, 0, 0, static_cast<std::int32_t>(tokens.size())});
  s.timestamp_kind = 0;
  s.valid = true;
}

}  // namespace

std::int32_t left_context_of(const MoonshineStreamingHParams& h) {
  std::int64_t sum = 0;
  // The list is flat (left, right) pairs, and an unpaired last value is ignored. {16, 4, 16, 4}
  // gives a left context of 15 + 15 = 30 and a lookahead of 3 + 3 = 6.
  for (std::size_t i = 0; i + 1 < h.sliding_windows.size(); i += 2) {
    if (h.sliding_windows[i] >= 2) sum += h.sliding_windows[i] - 1;
  }
  return saturate(sum);
}

std::int32_t lookahead_of(const MoonshineStreamingHParams& h) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i + 1 < h.sliding_windows.size(); i += 2) {
    if (h.sliding_windows[i + 1] >= 1) sum += h.sliding_windows[i + 1] - 1;
  }
  return saturate(sum);
}

std::int32_t generation_budget(const MoonshineStreamingHParams& h, std::int64_t n_frames) {
  // An encoder frame covers 4 · frame_len samples. With frame_len 80, 100 frames are 32000 samples
  // (2 s at 16 kHz), so the budget is 13 + 24 = 37 tokens.
  const std::int64_t samples = std::int64_t{4} * h.frame_len * n_frames;
  return saturate(std::min<std::int64_t>(h.max_position_embeddings, samples * 13 / 32000 + 24));
}

transcribe_status decode_with_budget(MoonshineStreamingSession& s, std::int32_t n_frames, bool final) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (n_frames <= 0 || !s.kv.cross_ready) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  MSST_TRY(ensure_scheduler(s));
  const MoonshineStreamingHParams& h = s.streaming_model().hparams;
  const std::int64_t start = ggml_time_us();
  const std::int32_t budget = generation_budget(h, n_frames);
  std::vector<std::int32_t> tokens;
  std::int32_t next = 0;
  MSST_TRY(decode_step(s, 0, h.decoder_start_token_id, final, n_frames, nullptr, &next));
  while (next != h.eos_token_id) {
    tokens.push_back(next);
    // Checked before the next step, so the position fed stays below the budget and therefore
    // inside the max_position_embeddings rows that ensure_kv_cache allocates.
    if (static_cast<std::int32_t>(tokens.size()) >= budget) {
      s.truncated = true;
      transcribe_log(TRANSCRIBE_LOG_WARNING,
                     "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the %s (%d) before "
                     "end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                     static_cast<int>(tokens.size()),
                     budget < h.max_position_embeddings ? "generation budget" : "position cap", budget);
      break;
    }
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    const std::int32_t position = static_cast<std::int32_t>(tokens.size());
    const char* dump_name = position == 20 ? "dec.logits_raw.gen20" : nullptr;
    MSST_TRY(decode_step(s, position, tokens.back(), false, n_frames, dump_name, &next));
  }
  s.decode_us += ggml_time_us() - start;
  // End-of-stream as the first prediction is a success without tokens; after decode the result
  // then stays empty and valid stays false.
  if (!tokens.empty()) set_result(s, tokens);
  return TRANSCRIBE_OK;
}

transcribe_status decode(MoonshineStreamingSession& s, bool final) {
  if (s.n_committed < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Cleared before the steps that can fail, so an error or abort there does not leave the previous
  // transcript behind.
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.timestamp_kind = 0;
  s.valid = false;
  MSST_TRY(ensure_kv_cache(s, s.n_committed));
  MSST_TRY(cross_kv_commit(s, s.n_committed, s.host_cross_k, s.host_cross_v));
  MSST_TRY(decode_with_budget(s, s.n_committed, final));
  s.n_decoded = s.n_committed;
  return TRANSCRIBE_OK;
}

std::vector<float> pad_to_multiple(const float* samples, std::int64_t n, std::int64_t m) {
  // Rounds up: 1000 samples with m = 320 become 4 · 320 = 1280. An m of 0 or less keeps the
  // length.
  const std::int64_t padded = m > 0 ? (n + m - 1) / m * m : n;
  std::vector<float> out(static_cast<std::size_t>(padded), 0.0f);
  if (samples != nullptr && n > 0) std::copy(samples, samples + n, out.begin());
  return out;
}

std::vector<float> utterance_samples(const MoonshineStreamingHParams& h, const float* pcm, std::int32_t n_samples,
                                     bool& frames_cut) {
  frames_cut = false;
  std::vector<float> samples = pad_to_multiple(pcm, n_samples, h.frame_len);
  if (encoder_frames(h, static_cast<std::int64_t>(samples.size())) > h.max_position_embeddings) {
    // With 4096 positions, a lookahead of 6 and frame_len 80 this keeps 4102 · 320 = 1312640
    // samples. Audio that passes the table by less than the lookahead loses no samples here, yet
    // frames_cut is still set because its last frames have no position.
    const std::int64_t keep = (std::int64_t{h.max_position_embeddings} + lookahead_of(h)) * 4 * h.frame_len;
    if (keep < static_cast<std::int64_t>(samples.size())) samples.resize(static_cast<std::size_t>(keep));
    frames_cut = true;
  }
  return samples;
}

void warn_position_table(const MoonshineStreamingHParams& h, const char* stage) {
  const std::int64_t ms = std::int64_t{h.max_position_embeddings} * 4 * h.frame_len / 16;
  transcribe_log(TRANSCRIBE_LOG_WARNING,
                 "moonshine_streaming %s: audio beyond the adapter's %d positions (%lld ms) is not transcribed; the "
                 "transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                 stage, h.max_position_embeddings, static_cast<long long>(ms));
}

std::string transcript(const MoonshineStreamingModel& m, const std::vector<std::int32_t>& tokens) {
  std::string text = m.tokenizer_.decode(tokens.data(), static_cast<std::int32_t>(tokens.size()));
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

}  // namespace transcribe::moonshine_streaming
