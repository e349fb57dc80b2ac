// Voice-activity detection: the detector itself is not built yet, so every request for it fails
// the way an unloadable model does; the time mapping over a span map is complete.

#include "whisper-compat/include/whisper.h"

#include "whisper-compat/detail/vad.h"

#include <algorithm>

namespace whisper_compat {

bool vad_stitch(whisper_state& /*state*/, const whisper_full_params& params, const float* /*samples*/,
                int /*n_samples*/, std::vector<float>& processed) {
  processed.clear();
  log_message(GGML_LOG_LEVEL_ERROR, "whisper_vad: failed to load the VAD model '%s'\n",
              params.vad_model_path == nullptr ? "" : params.vad_model_path);
  return false;
}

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
  const auto upper = std::upper_bound(map.begin(), map.end(), processed,
                                      [](std::int64_t t, const MapPoint& p) { return t < p.processed; });
  const MapPoint& b = *upper;
  const MapPoint& a = *(upper - 1);
  return a.original + (processed - a.processed) * (b.original - a.original) / (b.processed - a.processed);
}

std::int64_t map_token_time(const whisper_state& state, std::int64_t processed) {
  for (std::size_t i = 0; i < state.vad_spans.size(); ++i) {
    const VadSpan& span = state.vad_spans[i];
    if (processed >= span.proc_start && processed <= span.proc_end) {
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
                                                                   struct whisper_vad_context_params /*params*/) {
  whisper_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: failed to load the VAD model '%s'\n", __func__,
                              path_model == nullptr ? "" : path_model);
  return nullptr;
}
bool whisper_vad_detect_speech(struct whisper_vad_context* /*vctx*/, const float* /*samples*/, int /*n_samples*/) {
  return false;
}
bool whisper_vad_detect_speech_no_reset(struct whisper_vad_context* /*vctx*/, const float* /*samples*/,
                                        int /*n_samples*/) {
  return false;
}
void whisper_vad_reset_state(struct whisper_vad_context* /*vctx*/) {}
int whisper_vad_n_probs(struct whisper_vad_context* /*vctx*/) { return 0; }
float* whisper_vad_probs(struct whisper_vad_context* /*vctx*/) { return nullptr; }
struct whisper_vad_segments* whisper_vad_segments_from_probs(struct whisper_vad_context* /*vctx*/,
                                                             struct whisper_vad_params /*params*/) {
  return nullptr;
}
struct whisper_vad_segments* whisper_vad_segments_from_samples(struct whisper_vad_context* /*vctx*/,
                                                               struct whisper_vad_params /*params*/,
                                                               const float* /*samples*/, int /*n_samples*/) {
  return nullptr;
}
int whisper_vad_segments_n_segments(struct whisper_vad_segments* /*segments*/) { return 0; }
float whisper_vad_segments_get_segment_t0(struct whisper_vad_segments* /*segments*/, int /*i_segment*/) { return 0.0f; }
float whisper_vad_segments_get_segment_t1(struct whisper_vad_segments* /*segments*/, int /*i_segment*/) { return 0.0f; }
void whisper_vad_free_segments(struct whisper_vad_segments* /*segments*/) {}
void whisper_vad_free(struct whisper_vad_context* /*vctx*/) {}

}  // extern "C"
