// Voice activity: chunk probabilities to speech spans, the stitched buffer that whisper_full
// decodes instead of the input, the mapping of its times back, and the whisper_vad_* entries.

#include "whisper-compat/include/whisper.h"

#include "whisper-compat/detail/time_units.h"
#include "whisper-compat/detail/vad.h"
#include "whisper-compat/detail/vad_model.h"

#include <algorithm>
#include <cmath>

namespace whisper_compat {
namespace {

constexpr std::int64_t kGapSamples = 1600;    // silence put between stitched spans
constexpr std::int64_t kSplitSilence = 1568;  // a pause this long may end an over-long span
constexpr std::int64_t kMergeGap = 3200;      // spans closer than this become one

// A range in samples, with end exclusive.
struct Span {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

}  // namespace

// Walks the chunk probabilities with a small state machine, then merges close spans, drops short
// ones and pads the rest. Each probability stands for n_window samples; the result is in whole
// ticks, stored as floats.
std::vector<std::pair<float, float>> speech_spans(const std::vector<float>& probs, int n_window,
                                                  const whisper_vad_params& p) {
  // Milliseconds become samples at 16 per millisecond.
  const std::int64_t min_speech = 16LL * p.min_speech_duration_ms;
  const std::int64_t min_silence = 16LL * p.min_silence_duration_ms;
  const std::int64_t pad = 16LL * p.speech_pad_ms;
  std::int64_t max_speech = -1;  // -1: no limit
  // The cutoff also keeps huge values such as FLT_MAX out of the integer cast. A limit of 30
  // seconds with 512-sample chunks and 480 of padding gives 480000 - 512 - 960 = 478528 samples,
  // leaving room for the padding added later. A limit too small for that counts as none.
  if (p.max_speech_duration_s <= 100000.0f) {
    max_speech = 16000LL * static_cast<std::int64_t>(p.max_speech_duration_s) - n_window - 2 * pad;
    if (max_speech < 0) {
      max_speech = -1;
    }
  }
  // Speech starts at the threshold but silence only below this lower level. At 0.5 a chunk between
  // 0.35 and 0.5 changes nothing, so a wavering probability does not chop up a span.
  const float low = std::max(p.threshold - 0.15f, 0.01f);
  const std::int64_t audio_length = static_cast<std::int64_t>(probs.size()) * n_window;
  std::vector<Span> spans;
  bool triggered = false;
  std::int64_t current = 0;
  // temp_end is the start of the silence now running, prev_end the last pause long enough to split
  // at, and next_start the place where speech came back after it. Zero means unset for all three.
  std::int64_t temp_end = 0;
  std::int64_t prev_end = 0;
  std::int64_t next_start = 0;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    const float prob = probs[i];
    const std::int64_t s = static_cast<std::int64_t>(i) * n_window;
    if (prob >= p.threshold && temp_end != 0) {
      temp_end = 0;
      // Speech is back before the silence ended the span. next_start moves only when it lies
      // before prev_end, so it keeps the first return after that pause.
      if (next_start < prev_end) {
        next_start = s;
      }
    }
    if (prob >= p.threshold && !triggered) {
      triggered = true;
      current = s;
      continue;
    }
    if (triggered && max_speech >= 0 && s - current > max_speech) {
      if (prev_end != 0) {
        spans.push_back({current, prev_end});
        // If speech has not come back since the pause, the span ends there and the search for a
        // start begins again. Otherwise a new span runs on from next_start without a break.
        if (next_start < prev_end) {
          triggered = false;
        } else {
          current = next_start;
        }
        prev_end = next_start = temp_end = 0;
      } else {
        // No usable pause was seen, so the span is cut at this chunk. The next chunk that reaches
        // the threshold opens a new one.
        spans.push_back({current, s});
        triggered = false;
        prev_end = next_start = temp_end = 0;
        continue;
      }
    }
    if (prob < low && triggered) {
      if (temp_end == 0) {
        temp_end = s;
      }
      // With 512-sample chunks, a silence first seen at temp_end measures 1536 three chunks later,
      // which is too short, and 2048 after four, which qualifies.
      if (s - temp_end > kSplitSilence) {
        prev_end = temp_end;
      }
      if (s - temp_end < min_silence) {
        continue;
      }
      if (temp_end - current > min_speech) {
        spans.push_back({current, temp_end});
      }
      triggered = false;
      prev_end = next_start = temp_end = 0;
    }
  }
  // Speech still running at the end of the input is closed at the audio's end, under the same
  // minimum length.
  if (triggered && audio_length - current > min_speech) {
    spans.push_back({current, audio_length});
  }
  for (std::size_t i = 0; i + 1 < spans.size();) {
    if (spans[i + 1].start - spans[i].end < kMergeGap) {
      spans[i].end = spans[i + 1].end;
      // The index stays put after a merge, so the longer span is compared with its new neighbour
      // too.
      spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
  // Runs after merging, so the joined length counts. It also tests pieces made by the length
  // limit, which were stored unchecked.
  std::erase_if(spans, [&](const Span& s) { return s.end - s.start < min_speech; });
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i == 0) {
      spans[i].start = std::max<std::int64_t>(0, spans[i].start - pad);
    }
    if (i + 1 < spans.size()) {
      const std::int64_t gap = spans[i + 1].start - spans[i].end;
      // Neighbours that cannot both have full padding split the gap: with 2000 samples of padding
      // and a gap of 3200, each side takes 1600 and they meet without overlapping.
      if (gap < 2 * pad) {
        spans[i].end += gap / 2;
        spans[i + 1].start = std::max<std::int64_t>(0, spans[i + 1].start - gap / 2);
      } else {
        spans[i].end = std::min(audio_length, spans[i].end + pad);
        spans[i + 1].start = std::max<std::int64_t>(0, spans[i + 1].start - pad);
      }
    } else {
      spans[i].end = std::min(audio_length, spans[i].end + pad);
    }
  }
  std::vector<std::pair<float, float>> ticks;
  for (const Span& s : spans) {
    ticks.emplace_back(std::round(static_cast<float>(s.start) / kSamplesPerTick),
                       std::round(static_cast<float>(s.end) / kSamplesPerTick));
  }
  return ticks;
}

// Joins the spans' audio with short silences and records how the new times relate to the old.
// out_spans serves map_token_time and map serves map_segment_time; both hold ticks, while
// processed holds samples.
void stitch(const std::vector<std::pair<float, float>>& spans, float samples_overlap, const float* samples,
            int n_samples, std::vector<float>& processed, std::vector<VadSpan>& out_spans, std::vector<MapPoint>& map) {
  processed.clear();
  out_spans.clear();
  map.clear();
  const std::int64_t last = std::max(0, n_samples - 1);
  const auto overlap = static_cast<std::int64_t>(samples_overlap * 16000.0f);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    std::int64_t start = std::clamp<std::int64_t>(std::llround(spans[i].first * kSamplesPerTick), 0, last);
    std::int64_t end = std::clamp<std::int64_t>(std::llround(spans[i].second * kSamplesPerTick), 0, last);
    // Measured before the overlap is added, so proc_end marks the end of the span itself and not
    // of the extra audio after it.
    const std::int64_t length = std::max<std::int64_t>(0, end - start);
    const bool has_next = i + 1 < spans.size();
    if (has_next) {
      end = std::min(last, end + overlap);
    }
    const auto at = static_cast<std::int64_t>(processed.size());
    // The max keeps the range valid for a span that clamping has made empty.
    processed.insert(processed.end(), samples + start, samples + std::max(start, end));
    VadSpan span;
    span.orig_start = static_cast<std::int64_t>(spans[i].first);
    span.orig_end = static_cast<std::int64_t>(spans[i].second);
    span.proc_start = at / kSamplesPerTick;
    span.proc_end = (at + length) / kSamplesPerTick;
    out_spans.push_back(span);
    map.push_back({span.proc_start, span.orig_start});
    map.push_back({span.proc_end, span.orig_end});
    if (has_next) {
      const auto after = static_cast<std::int64_t>(processed.size());
      // Original time stands still over the overlap, then runs through the inserted silence up to
      // the start of the next span.
      map.push_back({after / kSamplesPerTick, span.orig_end});
      map.push_back({(after + kGapSamples) / kSamplesPerTick, static_cast<std::int64_t>(spans[i + 1].first)});
      processed.insert(processed.end(), static_cast<std::size_t>(kGapSamples), 0.0f);
    }
  }
  std::stable_sort(map.begin(), map.end(),
                   [](const MapPoint& a, const MapPoint& b) { return a.processed < b.processed; });
  // Of points with the same processed time the first one added stays, thanks to the stable sort.
  // Strictly rising times keep the divisor in map_segment_time above zero.
  map.erase(std::unique(map.begin(), map.end(),
                        [](const MapPoint& a, const MapPoint& b) { return a.processed == b.processed; }),
            map.end());
}

// Fills processed with the speech of the input and sets the state's mapping tables. False means
// that the model could not be loaded or run; input without speech returns true with an empty
// buffer.
bool vad_stitch(whisper_state& state, const whisper_full_params& params, const float* samples, int n_samples,
                std::vector<float>& processed) {
  processed.clear();
  std::vector<float> scripted;
  if (state.vad_probabilities_override) {
    scripted = state.vad_probabilities_override(samples, n_samples);
  } else {
    // The model is loaded on first use and kept in the state, so later calls do not read the path
    // again.
    if (state.vad == nullptr) {
      state.vad = load_vad(params.vad_model_path, whisper_vad_default_context_params());
      if (state.vad == nullptr) {
        return false;
      }
    }
    if (!vad_probabilities(*state.vad, samples, n_samples, true)) {
      return false;
    }
  }
  const std::vector<float>& probs = state.vad_probabilities_override ? scripted : state.vad->probs;
  // The chunk size is fixed here, so an override must return one probability for every 512
  // samples.
  const auto spans = speech_spans(probs, 512, params.vad_params);
  log_message(GGML_LOG_LEVEL_INFO, "whisper_vad: %zu speech segments\n", spans.size());
  stitch(spans, params.vad_params.samples_overlap, samples, n_samples, processed, state.vad_spans, state.vad_map);
  return true;
}

// Interpolates between the two map points around the time and holds the end values outside them.
// Between (100, 500) and (110, 700), 105 gives 500 + 5 * 200 / 10 = 600. An empty map returns the
// time unchanged.
std::int64_t map_segment_time(const whisper_state& state, std::int64_t processed) {
  const std::vector<MapPoint>& map = state.vad_map;
  if (map.empty()) {
    return processed;
  }
  if (processed <= map.front().processed) {
    return map.front().original;
  }
  if (processed >= map.back().processed) {
    return map.back().original;
  }
  // The two returns above leave only times strictly inside the map, so upper is neither the first
  // point nor the end.
  const auto upper = std::upper_bound(map.begin(), map.end(), processed,
                                      [](std::int64_t t, const MapPoint& p) { return t < p.processed; });
  const MapPoint& b = *upper;
  const MapPoint& a = *(upper - 1);
  return a.original + (processed - a.processed) * (b.original - a.original) / (b.processed - a.processed);
}

// Unlike map_segment_time, this places no token inside removed audio. A time between two spans
// goes to the nearer edge: with one span ending at 300 and the next starting at 320, 310 maps to
// the first one's end and 311 to the second one's start.
std::int64_t map_token_time(const whisper_state& state, std::int64_t processed) {
  for (std::size_t i = 0; i < state.vad_spans.size(); ++i) {
    const VadSpan& span = state.vad_spans[i];
    if (processed >= span.proc_start && processed <= span.proc_end) {
      // At least 1, so a span that is zero ticks long does not divide by zero.
      const std::int64_t length = std::max<std::int64_t>(1, span.proc_end - span.proc_start);
      return span.orig_start + (processed - span.proc_start) * (span.orig_end - span.orig_start) / length;
    }
    if (i + 1 < state.vad_spans.size() && processed < state.vad_spans[i + 1].proc_start) {
      const std::int64_t middle = (span.proc_end + state.vad_spans[i + 1].proc_start) / 2;
      return processed <= middle ? span.orig_end : state.vad_spans[i + 1].orig_start;
    }
  }
  return map_segment_time(state, processed);
}

}  // namespace whisper_compat

extern "C" {

struct whisper_vad_context* whisper_vad_init_from_file_with_params(const char* path_model,
                                                                   struct whisper_vad_context_params params) {
  try {
    // No exception may pass into C callers, so failures that throw are reported as null too.
    return whisper_compat::load_vad(path_model, params);
  } catch (...) {
    return nullptr;
  }
}

bool whisper_vad_detect_speech(struct whisper_vad_context* vctx, const float* samples, int n_samples) {
  return vctx != nullptr && whisper_compat::vad_probabilities(*vctx, samples, n_samples, true);
}

// Keeps the model's state from the previous call, for audio that arrives in pieces.
// whisper_vad_detect_speech starts afresh each time.
bool whisper_vad_detect_speech_no_reset(struct whisper_vad_context* vctx, const float* samples, int n_samples) {
  return vctx != nullptr && whisper_compat::vad_probabilities(*vctx, samples, n_samples, false);
}

void whisper_vad_reset_state(struct whisper_vad_context* vctx) {
  if (vctx != nullptr) {
    // A run over zero samples with the reset flag set.
    whisper_compat::vad_probabilities(*vctx, nullptr, 0, true);
  }
}

int whisper_vad_n_probs(struct whisper_vad_context* vctx) { return static_cast<int>(vctx->probs.size()); }

// Points into the context's own vector, so it holds only until the probabilities change or the
// context is freed.
float* whisper_vad_probs(struct whisper_vad_context* vctx) { return vctx->probs.data(); }

// Works on the probabilities of the last detection run, so one must come first. The caller
// releases the result with whisper_vad_free_segments.
struct whisper_vad_segments* whisper_vad_segments_from_probs(struct whisper_vad_context* vctx,
                                                             struct whisper_vad_params params) {
  auto* segments = new (std::nothrow) whisper_vad_segments;
  if (segments != nullptr) {
    segments->spans = whisper_compat::speech_spans(vctx->probs, vctx->n_window, params);
  }
  return segments;
}

struct whisper_vad_segments* whisper_vad_segments_from_samples(struct whisper_vad_context* vctx,
                                                               struct whisper_vad_params params, const float* samples,
                                                               int n_samples) {
  // A null context ends here as well, because the detection call returns false for it.
  if (!whisper_vad_detect_speech(vctx, samples, n_samples)) {
    return nullptr;
  }
  return whisper_vad_segments_from_probs(vctx, params);
}

int whisper_vad_segments_n_segments(struct whisper_vad_segments* segments) {
  return static_cast<int>(segments->spans.size());
}

// The time is in ticks. The index is not checked and must be below
// whisper_vad_segments_n_segments.
float whisper_vad_segments_get_segment_t0(struct whisper_vad_segments* segments, int i_segment) {
  return segments->spans[static_cast<std::size_t>(i_segment)].first;
}

float whisper_vad_segments_get_segment_t1(struct whisper_vad_segments* segments, int i_segment) {
  return segments->spans[static_cast<std::size_t>(i_segment)].second;
}

void whisper_vad_free_segments(struct whisper_vad_segments* segments) { delete segments; }

void whisper_vad_free(struct whisper_vad_context* vctx) {
  if (vctx != nullptr && vctx->weights != nullptr) {
    // The weights live in a ggml context that has to be freed through ggml, before the pointer to
    // it goes away with vctx.
    ggml_free(vctx->weights);
  }
  delete vctx;
}

}  // extern "C"
