/*
 * Decides in order of cost: the sample count and peak already in the summary first, then a scan of
 * the whole file for its root mean square. A scan that fails lets the track through, because it
 * has already passed the peak test by then.
 */
#include "desktop/meeting/engine/processing/rms_gate.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "support/base/result.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

// Goes to the reader and into the prefix cut from its errors; both must use the same label or the
// prefix no longer matches.
constexpr std::string_view kLevelLabel = "level";

struct TrackLevel {
  // Sum over raw sample values; the scaling by 32767 comes after the root is taken.
  double sum_of_squares = 0;
  std::uint64_t count = 0;
};

support::Result<TrackLevel> scan_track_level(const TrackSummary& track) {
  auto reader = open_track_wav_reader(track.path);
  if (!reader) return std::unexpected(fmt::format("failed to open WAV for level analysis: {}", reader.error()));
  TrackLevel level;
  for (;;) {
    auto sample = read_track_sample(*reader, kLevelLabel);
    if (!sample) {
      // The reader words its error for a labelled track; keep only its cause.
      std::string cause = sample.error();
      const std::string prefix = fmt::format("failed to read {} WAV sample: ", kLevelLabel);
      if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
      return std::unexpected(fmt::format("failed to read WAV sample for level analysis: {}", cause));
    }
    // An empty optional is the end of the track, not an error. A file without samples therefore
    // returns a count of 0.
    if (!*sample) return level;
    const double value = **sample;
    level.sum_of_squares += value * value;
    ++level.count;
  }
}

}  // namespace

bool track_passes_rms_gate(const TrackSummary& track) {
  if (track.samples_written == 0) return false;
  // The finite test is needed on its own: a NaN peak compares false with the floor and would
  // otherwise go on to the scan.
  if (!std::isfinite(track.peak) || track.peak < kSpeechPeakFloor) return false;
  const float min_rms = meeting_setting_f32("TOLVANE_MEETING_ASR_MIN_RMS", kDefaultMinSpeechRms);
  auto level = scan_track_level(track);
  if (!level) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] RMS gate scan failed; falling back to peak gate",
                       {{"error", level.error()}});
    return true;
  }
  // Stays 0 for a count of 0, which avoids dividing by zero. With the default floor of 0.0032, a
  // raw level of 100 gives about 0.00305 and is silence, while 105 gives about 0.00320 and just
  // passes.
  float rms = 0;
  if (level->count > 0) {
    rms = static_cast<float>(std::sqrt(level->sum_of_squares / static_cast<double>(level->count))) / 32767.0f;
  }
  if (min_rms > rms) {
    support::log::warn(kMeetingEngineLog,
                       "[meeting_engine] track RMS below speech floor; treating as silence (skipping ASR to avoid "
                       "hallucination)",
                       {{"peak", fmt::format("{}", track.peak)},
                        {"rms", fmt::format("{}", rms)},
                        {"min_rms", fmt::format("{}", min_rms)}});
    return false;
  }
  return true;
}

}  // namespace hesk::meeting
