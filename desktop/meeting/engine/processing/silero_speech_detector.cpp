/*
 * Runs one block of samples through whisper.cpp's voice-activity detector: check the path, load
 * the model, detect, then copy the spans out. Each call owns its context and segment list and
 * shares nothing with other calls, at the price of loading the model every time. A null result
 * from the library becomes an error that names the step.
 */
#include "desktop/meeting/engine/processing/silero_speech_detector.h"

#include <climits>
#include <memory>
#include <string>

#include "support/base/utf8.h"
#include "whisper.h"

namespace hesk::meeting {

namespace {

// What the detector gives back instead of a context or a segment list.
constexpr std::string_view kNullResult = "Whisper returned a null pointer.";

// Lets unique_ptr free the library's object on every return path; it does not call the deleter for
// a null pointer.
struct VadContextFree {
  void operator()(whisper_vad_context* context) const { whisper_vad_free(context); }
};
struct VadSegmentsFree {
  void operator()(whisper_vad_segments* segments) const { whisper_vad_free_segments(segments); }
};

}  // namespace

support::Result<std::vector<SpeechSpan>> SileroSpeechDetector::detect(const std::filesystem::path& model,
                                                                      std::span<const float> samples,
                                                                      const SpeechDetectParams& params) {
  const std::string path = model.string();
  if (!support::is_valid_utf8(path)) return std::unexpected(std::string("Silero VAD model path is not UTF-8"));
  whisper_vad_context_params context_params = whisper_vad_default_context_params();
  // Detection runs on four CPU threads with the GPU turned off.
  context_params.n_threads = 4;
  context_params.use_gpu = false;
  context_params.gpu_device = 0;
  std::unique_ptr<whisper_vad_context, VadContextFree> context(
      whisper_vad_init_from_file_with_params(path.c_str(), context_params));
  if (!context) return std::unexpected("could not load Silero VAD: " + std::string(kNullResult));

  // Filled by position, so the order must follow the library's struct. Swapping two of the int
  // durations would still compile and silently change the detection.
  whisper_vad_params vad_params{
      params.threshold,     params.min_speech_duration_ms, params.min_silence_duration_ms, params.max_speech_duration_s,
      params.speech_pad_ms, params.samples_overlap_s};
  // A block is at most 300 s, far below the detector's int count.
  const int count = static_cast<int>(std::min<std::size_t>(samples.size(), INT_MAX));
  // Declared after the context, so it is freed before it.
  std::unique_ptr<whisper_vad_segments, VadSegmentsFree> segments(
      whisper_vad_segments_from_samples(context.get(), vad_params, samples.data(), count));
  if (!segments) return std::unexpected("Silero VAD failed: " + std::string(kNullResult));

  // The spans are copied out as plain numbers, so they outlive the segment list. Times stay in
  // hundredths of a second: a start of 150 is 1.5 s into the block. A list with no segments gives
  // an empty vector, not an error.
  std::vector<SpeechSpan> spans;
  const int n = whisper_vad_segments_n_segments(segments.get());
  for (int i = 0; i < n; ++i) {
    spans.push_back(SpeechSpan{whisper_vad_segments_get_segment_t0(segments.get(), i),
                               whisper_vad_segments_get_segment_t1(segments.get(), i)});
  }
  return spans;
}

}  // namespace hesk::meeting
