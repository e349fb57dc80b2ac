// The public decoding entries, language detection and the result queries.

#include "whisper-compat/include/whisper.h"

#include "whisper-compat/detail/context.h"
#include "whisper-compat/detail/network.h"
#include "whisper-compat/detail/vad.h"

#include <algorithm>
#include <cmath>
#include <vector>

using whisper_compat::log_message;

namespace {

// Runs recognition on behalf of C callers and reads the results back out of a state. whisper_full
// goes through whisper_full_with_state, which may first cut the input down to speech, and then
// hands over to full_with_state; the parallel entry repeats that per part and merges the segments.
// After a run with voice detection the stored times are those of the stitched audio, and the time
// getters map them back on each read while vad_used is set. Getters without a state argument read
// ctx->state, which must exist, and indices must lie below the matching counts.
const whisper_compat::Segment& segment_at(const whisper_state* state, int i) {
  return state->segments[static_cast<std::size_t>(i)];
}

const whisper_token_data& token_at(const whisper_state* state, int i_segment, int i_token) {
  return segment_at(state, i_segment).tokens[static_cast<std::size_t>(i_token)];
}

}  // namespace

extern "C" {

// Returns the index of the likeliest language, or a negative code: -1 or -2 for an offset outside
// the audio, -6 when encoding fails, -7 when decoding fails. lang_probs may be null; otherwise it
// needs room for kLanguageCount floats.
int whisper_lang_auto_detect_with_state(struct whisper_context* ctx, struct whisper_state* state, int offset_ms,
                                        int n_threads, float* lang_probs) {
  // One frame is 10 ms, so 2500 ms gives frame 250. The sign is tested on offset_ms because -5 /
  // 10 truncates to 0.
  const int seek = offset_ms / 10;
  if (offset_ms < 0) {
    log_message(GGML_LOG_LEVEL_ERROR, "%s: offset %dms is before the start of the audio\n", __func__, offset_ms);
    return -1;
  }
  // With no audio loaded n_len_org is 0, so even offset 0 is refused here.
  if (seek >= state->n_len_org) {
    log_message(GGML_LOG_LEVEL_ERROR, "%s: offset %dms is past the end of the audio (%dms)\n", __func__, offset_ms,
                state->n_len_org * 10);
    return -2;
  }
  // Without a model the zeros stay, so the result is language 0 and equal probabilities.
  std::vector<float> logits(whisper_compat::kLanguageCount, 0.0f);
  if (ctx->model != nullptr) {
    whisper_compat::set_threads(*state, n_threads);
    if (!whisper_compat::encode_window(*ctx, *state, seek, ctx->header.n_audio_ctx, 1)) {
      return -6;
    }
    std::vector<float> row;
    // Feeding just the start token at position 0 makes the model score what comes next, which is
    // where the language tokens compete.
    if (!whisper_compat::decode_tokens(*ctx, *state, 0, {ctx->special.sot}, 0, row)) {
      return -7;
    }
    for (int i = 0; i < whisper_compat::kLanguageCount; ++i) {
      // Language ids follow the start token directly: language 0 is sot + 1.
      const std::size_t id = static_cast<std::size_t>(ctx->special.sot + 1 + i);
      logits[static_cast<std::size_t>(i)] = id < row.size() ? row[id] : 0.0f;
    }
  }
  int best = 0;
  for (int i = 1; i < whisper_compat::kLanguageCount; ++i) {
    // The strict comparison gives ties to the lower index.
    if (logits[static_cast<std::size_t>(i)] > logits[static_cast<std::size_t>(best)]) {
      best = i;
    }
  }
  if (lang_probs != nullptr) {
    // Softmax over the languages alone. Subtracting the maximum keeps every exponent at or below
    // zero, so nothing overflows: logits 1000 and 999 become 1 and 0.368, which gives about 0.731
    // and 0.269 if there were just those two.
    const float max = logits[static_cast<std::size_t>(best)];
    double sum = 0.0;
    for (float v : logits) {
      sum += std::exp(static_cast<double>(v - max));
    }
    for (int i = 0; i < whisper_compat::kLanguageCount; ++i) {
      lang_probs[i] =
          static_cast<float>(std::exp(static_cast<double>(logits[static_cast<std::size_t>(i)] - max)) / sum);
    }
  }
  return best;
}

int whisper_lang_auto_detect(struct whisper_context* ctx, int offset_ms, int n_threads, float* lang_probs) {
  return whisper_lang_auto_detect_with_state(ctx, ctx->state, offset_ms, n_threads, lang_probs);
}

// params is passed by value, so the changes made to it here do not reach the caller.
int whisper_full_with_state(struct whisper_context* ctx, struct whisper_state* state, struct whisper_full_params params,
                            const float* samples, int n_samples) {
  params.n_threads = whisper_compat::bounded_threads(params.n_threads);
  // Cleared before anything can fail or return, so that an earlier run's mapping is not applied to
  // this run's times.
  state->vad_used = false;
  state->vad_spans.clear();
  state->vad_map.clear();
  if (!params.vad) {
    return whisper_compat::full_with_state(*ctx, *state, params, samples, n_samples);
  }
  // Speech only: the spans are stitched into one buffer, and times are mapped back afterwards.
  std::vector<float> processed;
  if (!whisper_compat::vad_stitch(*state, params, samples, n_samples, processed)) {
    log_message(GGML_LOG_LEVEL_ERROR, "%s: voice activity detection failed\n", __func__);
    return -1;
  }
  // Silence is a success with no segments. They are cleared here because the decoder, which is
  // skipped, would otherwise leave the previous run's in place.
  if (processed.empty()) {
    state->segments.clear();
    return 0;
  }
  // Set before decoding, so a getter called while the run is under way already maps its times.
  state->vad_used = true;
  // The buffer already holds speech only, so the decoder is told not to detect again.
  params.vad = false;
  return whisper_compat::full_with_state(*ctx, *state, params, processed.data(), static_cast<int>(processed.size()));
}

int whisper_full(struct whisper_context* ctx, struct whisper_full_params params, const float* samples, int n_samples) {
  if (ctx->state == nullptr) {
    log_message(GGML_LOG_LEVEL_ERROR, "%s: the context has no default state\n", __func__);
    return -1;
  }
  return whisper_full_with_state(ctx, ctx->state, params, samples, n_samples);
}

// Each part goes through whisper_full_with_state with the same params, so voice detection, if
// asked for, also runs per part. The merged result replaces the default state's segments only once
// every part has succeeded.
int whisper_full_parallel(struct whisper_context* ctx, struct whisper_full_params params, const float* samples,
                          int n_samples, int n_processors) {
  if (n_processors <= 1) {
    return whisper_full(ctx, params, samples, n_samples);
  }
  // Equal parts, each decoded on a state of its own, one after the other; the default state
  // decodes the first part and collects every part's segments with their times shifted.
  const std::int64_t part = n_samples / n_processors;
  std::vector<whisper_compat::Segment> collected;
  for (int i = 0; i < n_processors; ++i) {
    const std::int64_t start = i * part;
    // The last part takes the remainder: 100 samples in 3 parts are split 33, 33 and 34.
    const std::int64_t count = i + 1 == n_processors ? n_samples - start : part;
    whisper_state* state = i == 0 ? ctx->state : whisper_init_state(ctx);
    // Covers both a missing default state for the first part and a failed allocation for a later
    // one.
    if (state == nullptr) {
      return -7;
    }
    const int status = whisper_full_with_state(ctx, state, params, samples + start, static_cast<int>(count));
    std::vector<whisper_compat::Segment> segments;
    // Segment times count hops, so the start sample is divided by the hop length: at 160 samples
    // per hop, sample 480000 becomes 3000, or 30 s.
    const std::int64_t offset = start / WHISPER_HOP_LENGTH;
    // What the earlier parts heard ends where this part begins.
    for (whisper_compat::Segment& earlier : collected) {
      // With an offset of 3000, a segment from 2950 to 3010 is cut to end at 3000. One that starts
      // at 3005 ends at 3005, since the end is not allowed to fall before the start.
      earlier.t1 = std::max(earlier.t0, std::min(earlier.t1, offset));
      earlier.t0 = std::min(earlier.t0, earlier.t1);
    }
    // The status test in the condition keeps a failed part from adding any segments.
    for (int s = 0; status == 0 && s < whisper_full_n_segments_from_state(state); ++s) {
      whisper_compat::Segment segment = state->segments[static_cast<std::size_t>(s)];
      // Read through the getters rather than from the copy, so that with voice detection the time
      // is mapped to the part's own audio before the offset is added.
      segment.t0 = whisper_full_get_segment_t0_from_state(state, s) + offset;
      segment.t1 = whisper_full_get_segment_t1_from_state(state, s) + offset;
      for (whisper_token_data& token : segment.tokens) {
        // A negative token time is left alone, as a shift could turn it into a plausible one.
        token.t0 = token.t0 >= 0 ? token.t0 + offset : token.t0;
        token.t1 = token.t1 >= 0 ? token.t1 + offset : token.t1;
      }
      collected.push_back(std::move(segment));
    }
    // Later parts ran on temporary states, so their encode and decode times are added to the
    // default state before they are freed. Freeing comes ahead of the status test so that a failed
    // part does not leak its state.
    if (i != 0) {
      ctx->state->timings.encode_us += state->timings.encode_us;
      ctx->state->timings.decode_us += state->timings.decode_us;
      whisper_free_state(state);
    }
    // The collected segments are dropped on failure. If a later part fails, the default state
    // still holds the first part's own segments.
    if (status != 0) {
      return status;
    }
  }
  ctx->state->segments = std::move(collected);
  ctx->state->vad_used = false;  // the collected times are already the input's
  return 0;
}

int whisper_full_n_segments_from_state(struct whisper_state* state) { return static_cast<int>(state->segments.size()); }
int whisper_full_n_segments(struct whisper_context* ctx) { return whisper_full_n_segments_from_state(ctx->state); }
int whisper_full_lang_id_from_state(struct whisper_state* state) { return state->lang_id; }
// After a parallel run this comes from the first part, the only one decoded on the default state.
int whisper_full_lang_id(struct whisper_context* ctx) { return whisper_full_lang_id_from_state(ctx->state); }

int64_t whisper_full_get_segment_t0_from_state(struct whisper_state* state, int i_segment) {
  const std::int64_t t0 = segment_at(state, i_segment).t0;
  return state->vad_used ? whisper_compat::map_segment_time(*state, t0) : t0;
}
int64_t whisper_full_get_segment_t0(struct whisper_context* ctx, int i_segment) {
  return whisper_full_get_segment_t0_from_state(ctx->state, i_segment);
}
// Mapping can squeeze a segment, so with voice detection its end is kept at least 10 units (100
// ms) after its mapped start: a start of 500 and an end of 505 are reported as 500 and 510.
int64_t whisper_full_get_segment_t1_from_state(struct whisper_state* state, int i_segment) {
  const std::int64_t t1 = segment_at(state, i_segment).t1;
  if (!state->vad_used) {
    return t1;
  }
  return std::max(whisper_compat::map_segment_time(*state, t1),
                  whisper_full_get_segment_t0_from_state(state, i_segment) + 10);
}
int64_t whisper_full_get_segment_t1(struct whisper_context* ctx, int i_segment) {
  return whisper_full_get_segment_t1_from_state(ctx->state, i_segment);
}
bool whisper_full_get_segment_speaker_turn_next_from_state(struct whisper_state* state, int i_segment) {
  return segment_at(state, i_segment).speaker_turn_next;
}
bool whisper_full_get_segment_speaker_turn_next(struct whisper_context* ctx, int i_segment) {
  return whisper_full_get_segment_speaker_turn_next_from_state(ctx->state, i_segment);
}
// The pointer refers to the string inside the segment, so it is valid only until the state's
// segments are replaced or the state is freed. Copy the text to keep it longer.
const char* whisper_full_get_segment_text_from_state(struct whisper_state* state, int i_segment) {
  return segment_at(state, i_segment).text.c_str();
}
const char* whisper_full_get_segment_text(struct whisper_context* ctx, int i_segment) {
  return whisper_full_get_segment_text_from_state(ctx->state, i_segment);
}
float whisper_full_get_segment_no_speech_prob_from_state(struct whisper_state* state, int i_segment) {
  return segment_at(state, i_segment).no_speech_prob;
}
float whisper_full_get_segment_no_speech_prob(struct whisper_context* ctx, int i_segment) {
  return whisper_full_get_segment_no_speech_prob_from_state(ctx->state, i_segment);
}
int whisper_full_n_tokens_from_state(struct whisper_state* state, int i_segment) {
  return static_cast<int>(segment_at(state, i_segment).tokens.size());
}
int whisper_full_n_tokens(struct whisper_context* ctx, int i_segment) {
  return whisper_full_n_tokens_from_state(ctx->state, i_segment);
}
// The text is looked up by id in the context's vocabulary, so ctx must be the one the state was
// decoded with.
const char* whisper_full_get_token_text_from_state(struct whisper_context* ctx, struct whisper_state* state,
                                                   int i_segment, int i_token) {
  return whisper_token_to_str(ctx, token_at(state, i_segment, i_token).id);
}
const char* whisper_full_get_token_text(struct whisper_context* ctx, int i_segment, int i_token) {
  return whisper_full_get_token_text_from_state(ctx, ctx->state, i_segment, i_token);
}
whisper_token whisper_full_get_token_id_from_state(struct whisper_state* state, int i_segment, int i_token) {
  return token_at(state, i_segment, i_token).id;
}
whisper_token whisper_full_get_token_id(struct whisper_context* ctx, int i_segment, int i_token) {
  return whisper_full_get_token_id_from_state(ctx->state, i_segment, i_token);
}
// Returns a copy of the stored record. Its t0 and t1 are as stored, without the voice detection
// mapping that the separate time getters apply.
whisper_token_data whisper_full_get_token_data_from_state(struct whisper_state* state, int i_segment, int i_token) {
  return token_at(state, i_segment, i_token);
}
whisper_token_data whisper_full_get_token_data(struct whisper_context* ctx, int i_segment, int i_token) {
  return whisper_full_get_token_data_from_state(ctx->state, i_segment, i_token);
}
float whisper_full_get_token_p_from_state(struct whisper_state* state, int i_segment, int i_token) {
  return token_at(state, i_segment, i_token).p;
}
float whisper_full_get_token_p(struct whisper_context* ctx, int i_segment, int i_token) {
  return whisper_full_get_token_p_from_state(ctx->state, i_segment, i_token);
}
// Negative times are passed through unmapped, so a caller can still recognise them.
int64_t whisper_full_get_token_t0_from_state(struct whisper_state* state, int i_segment, int i_token) {
  const std::int64_t t0 = token_at(state, i_segment, i_token).t0;
  return state->vad_used && t0 >= 0 ? whisper_compat::map_token_time(*state, t0) : t0;
}
int64_t whisper_full_get_token_t0(struct whisper_context* ctx, int i_segment, int i_token) {
  return whisper_full_get_token_t0_from_state(ctx->state, i_segment, i_token);
}
// As with segments, mapping may bring both ends together, so the end is held at least one unit
// after the mapped start.
int64_t whisper_full_get_token_t1_from_state(struct whisper_state* state, int i_segment, int i_token) {
  const std::int64_t t1 = token_at(state, i_segment, i_token).t1;
  if (!state->vad_used || t1 < 0) {
    return t1;
  }
  return std::max(whisper_compat::map_token_time(*state, t1),
                  whisper_full_get_token_t0_from_state(state, i_segment, i_token) + 1);
}
int64_t whisper_full_get_token_t1(struct whisper_context* ctx, int i_segment, int i_token) {
  return whisper_full_get_token_t1_from_state(ctx->state, i_segment, i_token);
}
// Zero after a run without voice detection, because every run clears the spans at its start.
int whisper_full_n_vad_segments_from_state(struct whisper_state* state) {
  return static_cast<int>(state->vad_spans.size());
}
int whisper_full_n_vad_segments(struct whisper_context* ctx) {
  return whisper_full_n_vad_segments_from_state(ctx->state);
}
// The span's bounds are returned as stored; unlike segment times they go through no mapping.
int64_t whisper_full_get_vad_segment_t0_from_state(struct whisper_state* state, int i) {
  return state->vad_spans[static_cast<std::size_t>(i)].orig_start;
}
int64_t whisper_full_get_vad_segment_t0(struct whisper_context* ctx, int i) {
  return whisper_full_get_vad_segment_t0_from_state(ctx->state, i);
}
int64_t whisper_full_get_vad_segment_t1_from_state(struct whisper_state* state, int i) {
  return state->vad_spans[static_cast<std::size_t>(i)].orig_end;
}
int64_t whisper_full_get_vad_segment_t1(struct whisper_context* ctx, int i) {
  return whisper_full_get_vad_segment_t1_from_state(ctx->state, i);
}

void whisper_print_timings(struct whisper_context* ctx) {
  // Without a default state the zeroed Timings are printed, so the report works on a context that
  // has only separate states.
  const whisper_compat::Timings t = ctx->state != nullptr ? ctx->state->timings : whisper_compat::Timings{};
  // Microseconds to milliseconds per run: 3000 us over 2 runs is 1.5 ms. A count of zero gives 0
  // instead of dividing by it.
  auto per = [](std::int64_t us, std::int32_t n) { return n > 0 ? static_cast<double>(us) / 1000.0 / n : 0.0; };
  log_message(GGML_LOG_LEVEL_INFO, "\n");
  log_message(GGML_LOG_LEVEL_INFO, "whisper_print_timings:     load time = %8.2f ms\n",
              static_cast<double>(ctx->load_us) / 1000.0);
  log_message(GGML_LOG_LEVEL_INFO, "whisper_print_timings:     fallbacks = %3d p / %3d h\n", t.n_fail_p, t.n_fail_h);
  log_message(GGML_LOG_LEVEL_INFO, "whisper_print_timings:      mel time = %8.2f ms\n",
              static_cast<double>(t.mel_us) / 1000.0);
  log_message(GGML_LOG_LEVEL_INFO, "whisper_print_timings:   sample time = %8.2f ms / %5d runs ( %8.2f ms per run)\n",
              static_cast<double>(t.sample_us) / 1000.0, t.n_sample, per(t.sample_us, t.n_sample));
  log_message(GGML_LOG_LEVEL_INFO, "whisper_print_timings:   encode time = %8.2f ms / %5d runs ( %8.2f ms per run)\n",
              static_cast<double>(t.encode_us) / 1000.0, t.n_encode, per(t.encode_us, t.n_encode));
  log_message(GGML_LOG_LEVEL_INFO, "whisper_print_timings:   decode time = %8.2f ms / %5d runs ( %8.2f ms per run)\n",
              static_cast<double>(t.decode_us) / 1000.0, t.n_decode, per(t.decode_us, t.n_decode));
}

// Resets the default state's figures only; load_us belongs to the context and is still reported
// afterwards.
void whisper_reset_timings(struct whisper_context* ctx) {
  if (ctx->state != nullptr) {
    ctx->state->timings = whisper_compat::Timings{};
  }
}

}  // extern "C"
