/*
 * Reads a WAV file sample by sample, keeping just a count and the largest magnitude, so memory use
 * does not grow with the recording. The summary is built only after the last sample was read
 * without error.
 */
#include "desktop/meeting/engine/processing/wav_peak_amplitude.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "desktop/meeting/model/track_wav_reader.h"

namespace hesk::meeting {

support::Result<std::optional<TrackSummary>> read_wav_summary(const std::filesystem::path& wav) {
  TRY_ASSIGN(TrackWavReader reader, open_track_wav_reader(wav));
  std::uint64_t count = 0;
  std::int32_t largest = 0;
  for (;;) {
    TRY_ASSIGN(std::optional<std::int16_t> sample, read_track_sample(reader, "summarised"));
    if (!sample) break;
    ++count;
    // Widened first because the magnitude of -32768 does not fit in 16 bits; such a sample gives a
    // peak just above 1.
    largest = std::max(largest, std::abs(static_cast<std::int32_t>(*sample)));
  }
  if (count == 0) return std::optional<TrackSummary>();
  const std::uint32_t rate = reader.spec().sample_rate;
  TrackSummary report;
  report.path = wav;
  report.samples_written = count;
  // A finished file does not tell what was lost while recording, so this is a fixed zero and not a
  // measurement.
  report.dropped_chunks = 0;
  // The count of a WAV file fits in 32 bits of bytes, so the product cannot overflow.
  report.duration_ms = count * 1000 / std::max<std::uint32_t>(rate, 1);
  report.native_rate = rate;
  report.peak = static_cast<float>(largest) / 32767.0f;
  return std::optional<TrackSummary>(std::move(report));
}

std::optional<TrackSummary> wav_peak_amplitude(const std::filesystem::path& wav) {
  auto summary = read_wav_summary(wav);
  if (!summary) return std::nullopt;
  return std::move(*summary);
}

}  // namespace hesk::meeting
