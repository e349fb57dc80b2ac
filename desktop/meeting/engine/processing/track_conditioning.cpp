/*
 * Turns a track into a conditioned copy, block by block: samples are read as floats, conditioned
 * in place, optionally masked to speech, then rounded back to 16 bits and written.
 * condition_track_for_asr wraps write_conditioned_track and clears the output path when it fails,
 * so the inner function can return early at any step. Masking needs both a detector and a model
 * path from the dependencies. The count of speech samples is carried across blocks and decides at
 * the end whether a masked track is usable.
 */
#include "desktop/meeting/engine/processing/track_conditioning.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/preprocess/condition_audio.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/transcription_errors.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

constexpr std::uint32_t kSampleRate = 16000;

// Full scale is 32767, so -32768 maps slightly below -1.0; to_sample uses the same factor and
// takes it back to -32768.
float to_float(std::int16_t s) { return static_cast<float>(s) / 32767.0f; }

std::int16_t to_sample(float x) {
  // Computed in double and clamped before the cast, because conditioning may push a value past
  // full scale and converting an out-of-range number to 16 bits would not give a usable sample.
  double scaled = std::round(static_cast<double>(x) * 32767.0);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// One centisecond is 160 samples, so 250 cs gives index 40000. Negative times become 0 and times
// past the end become the block size, which keeps both ends of a span valid for the copy in
// mask_block.
std::size_t centiseconds_to_index(float cs, std::size_t block) {
  double index = std::round(static_cast<double>(std::max(cs, 0.0f)) * kSampleRate / 100.0);
  return static_cast<std::size_t>(std::min(index, static_cast<double>(block)));
}

// Keeps only the speech spans of the conditioned block; gives the samples kept.
support::Result<std::uint64_t> mask_block(std::vector<float>& block, const std::filesystem::path& model,
                                          SpeechSegmentDetector& detector) {
  // Span times count from the start of this block, not of the track, since the detector is handed
  // one block at a time.
  auto spans = detector.detect(model, block, conditioning_detect_params());
  if (!spans) return std::unexpected(silero_prepare_error(spans.error()));
  // Starts fully silent and receives only the speech, at unchanged positions, so the block keeps
  // its length and later times do not shift.
  std::vector<float> masked(block.size(), 0.0f);
  std::uint64_t kept = 0;
  for (const SpeechSpan& span : *spans) {
    std::size_t start = centiseconds_to_index(span.start_cs, block.size());
    // A span whose end lies before its start becomes empty here; otherwise the subtraction below
    // would wrap and the copy would run over an invalid range.
    std::size_t end = std::max(start, centiseconds_to_index(span.end_cs, block.size()));
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(start), block.begin() + static_cast<std::ptrdiff_t>(end),
              masked.begin() + static_cast<std::ptrdiff_t>(start));
    kept = kept > UINT64_MAX - (end - start) ? UINT64_MAX : kept + (end - start);
  }
  block.swap(masked);
  return kept;
}

}  // namespace

// With these dependencies, asking for the speech mask ends in the Silero unavailable error, as
// there is neither a model nor a detector.
TrackConditioningDeps plain_track_conditioning() {
  return TrackConditioningDeps{.condition = [](std::span<float> samples) { core::condition_audio(samples); },
                               .detector = nullptr,
                               .silero_model = [] { return std::optional<std::filesystem::path>(); }};
}

std::filesystem::path conditioned_track_path(const std::filesystem::path& wav) {
  std::string stem = wav.stem().string();
  if (!support::is_valid_utf8(stem) || support::trim(stem).empty()) stem = "audio";
  return wav.parent_path() / (stem + ".asr.wav");
}

SpeechDetectParams conditioning_detect_params() {
  SpeechDetectParams params;
  params.threshold = std::clamp(meeting_setting_f32("TOLVANE_MEETING_VAD_THRESHOLD", 0.5f), 0.0f, 1.0f);
  params.min_silence_duration_ms = meeting_setting_i32("TOLVANE_MEETING_VAD_MIN_SILENCE_MS", 100, 0);
  // The largest float leaves the length of a speech span effectively unlimited.
  params.max_speech_duration_s = std::numeric_limits<float>::max();
  params.speech_pad_ms = meeting_setting_i32("TOLVANE_MEETING_VAD_SPEECH_PAD_MS", 250, 0);
  return params;
}

namespace {

support::Result<std::filesystem::path> write_conditioned_track(const std::filesystem::path& wav,
                                                               const std::filesystem::path& output,
                                                               bool mask_non_speech,
                                                               const TrackConditioningDeps& deps) {
  auto reader = open_track_wav_reader(wav);
  if (!reader) return std::unexpected("failed to open meeting WAV for ASR conditioning: " + reader.error());
  TRY(require_merge_wav_spec("ASR input", reader->spec()));
  TRY_ASSIGN(TrackWavWriter writer, create_track_wav_writer(output, "conditioned ASR"));

  std::optional<std::filesystem::path> model;
  if (mask_non_speech) {
    // An unset function counts as no model. The output file already exists at this point, so a
    // failure here relies on the caller to remove it.
    model = deps.silero_model ? deps.silero_model() : std::nullopt;
    if (!model || !deps.detector) {
      return std::unexpected(std::string(kSileroUnavailableForTrackError));
    }
  }

  std::vector<float> block;
  block.reserve(kConditioningBlockSamples);
  std::vector<std::int16_t> out;
  std::uint64_t blocks = 0;
  std::uint64_t speech_samples = 0;
  for (;;) {
    block.clear();
    while (block.size() < kConditioningBlockSamples) {
      auto sample = read_track_sample(*reader, "ASR input");
      if (!sample) return std::unexpected("failed to read meeting WAV for ASR conditioning: " + sample.error());
      if (!*sample) break;
      block.push_back(to_float(**sample));
    }
    // Reached with nothing read when the track is empty or its length is an exact multiple of the
    // block size: 4,800,000 samples fill the first pass and the second ends here.
    if (block.empty()) break;
    // Conditioning comes before masking, so the detector listens to the conditioned audio and the
    // silence it leaves is not processed again.
    deps.condition(block);
    if (mask_non_speech) {
      TRY_ASSIGN(std::uint64_t kept, mask_block(block, *model, *deps.detector));
      speech_samples = speech_samples > UINT64_MAX - kept ? UINT64_MAX : speech_samples + kept;
    }
    out.resize(block.size());
    std::transform(block.begin(), block.end(), out.begin(), to_sample);
    auto written = writer.write_samples(out);
    if (!written) return std::unexpected("failed to write conditioned ASR WAV: " + written.error());
    ++blocks;
    // A short block means the reader has reached its end, so no further read is tried.
    if (block.size() < kConditioningBlockSamples) break;
  }
  auto finalized = writer.finalize();
  if (!finalized) return std::unexpected("failed to finalize conditioned ASR WAV: " + finalized.error());
  TRY(repair_wav_header(output));

  support::log::info(kMeetingEngineLog,
                     "[meeting_engine] conditioned meeting track for ASR (high-pass + RNNoise + loudness + VAD)",
                     {{"source", wav.string()},
                      {"output", output.string()},
                      {"chunks", std::to_string(blocks)},
                      {"speech_samples", std::to_string(speech_samples)},
                      {"mask_non_speech", mask_non_speech ? "true" : "false"}});
  // Judged over the whole track: a block without speech is simply silent, and the error comes only
  // when no block kept a sample. An empty track with masking on ends here too.
  if (mask_non_speech && speech_samples == 0) {
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    return std::unexpected(std::string(kSileroNoSpeechError));
  }
  return output;
}

}  // namespace

support::Result<std::filesystem::path> condition_track_for_asr(const std::filesystem::path& wav, bool mask_non_speech,
                                                               const TrackConditioningDeps& deps) {
  const std::filesystem::path output = conditioned_track_path(wav);
  auto written = write_conditioned_track(wav, output, mask_non_speech, deps);
  if (!written) {
    // A half-written file would pass for the conditioned track at the next attempt (and holds
    // the space a full disk needs back): a failure leaves none.
    std::error_code ignored;
    // This also removes an output left by an earlier run, even when the input could not be opened.
    // The removal's own error is dropped so that the caller gets the original cause.
    std::filesystem::remove(output, ignored);
  }
  return written;
}

}  // namespace hesk::meeting
