/*
 * Measures two tracks side by side and maps which was sounding when. Frames are summed into an
 * open window, closing it turns the sums into levels, and the closed windows then go together into
 * the map. The map needs them all at once, because its thresholds depend on the loudest window of
 * each track.
 */
#include "desktop/meeting/engine/processing/source_activity.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "desktop/meeting/model/track_report.h"

namespace hesk::meeting {
namespace {

constexpr float kActivityThresholdShare = 0.08f;
constexpr float kActivityThresholdFloor = 0.01f;

// A loudest window of 0.5 gives a threshold of 0.04; one of 0.1 would give 0.008, so the floor of
// 0.01 applies and faint noise in a quiet track does not count as activity.
float activity_threshold(float loudest) { return std::max(kActivityThresholdShare * loudest, kActivityThresholdFloor); }

std::string_view activity_label(bool mic, bool system) {
  if (mic && system) return "overlap";
  if (mic) return "local_mic";
  if (system) return "system_audio";
  return "silence";
}

// A length in ms for averaging: an empty span weighs as 1 ms.
double weight_ms(const SourceActivitySegment& segment) {
  // Unsigned, so end_ms must not lie before start_ms. Counting 0 as 1 also keeps the divisor in
  // weighted_level above zero.
  const std::uint64_t length = segment.end_ms - segment.start_ms;
  return length == 0 ? 1.0 : static_cast<double>(length);
}

// Joining a 100 ms window at 0.02 to a 200 ms segment at 0.05 gives (2 + 10) / 300 = 0.04.
float weighted_level(float window_level, double window_ms, float segment_level, double segment_ms) {
  return static_cast<float>(
      (static_cast<double>(window_level) * window_ms + static_cast<double>(segment_level) * segment_ms) /
      (window_ms + segment_ms));
}

}  // namespace

// Does not stop at a full window; the caller has to ask full() and close it. Dividing by 32768
// maps the lowest sample to exactly -1.
void OpenActivityWindow::add(std::uint64_t index, std::int16_t mic, std::int16_t system) {
  if (frames == 0) start = index;
  const double m = static_cast<double>(mic) / 32768.0;
  const double s = static_cast<double>(system) / 32768.0;
  mic_sum += m * m;
  system_sum += s * s;
  ++frames;
}

std::optional<ActivityWindow> close_activity_window(OpenActivityWindow& window, std::uint64_t index) {
  if (window.frames == 0) return std::nullopt;
  const double frames = static_cast<double>(window.frames);
  // The mean is taken over the frames actually added, so a short last window gets a true level
  // too.
  ActivityWindow closed{window.start, index, static_cast<float>(std::sqrt(window.mic_sum / frames)),
                        static_cast<float>(std::sqrt(window.system_sum / frames))};
  window = OpenActivityWindow{};
  return closed;
}

std::vector<SourceActivitySegment> source_activity_map(std::span<const ActivityWindow> windows) {
  float loudest_mic = 0;
  float loudest_system = 0;
  for (const ActivityWindow& window : windows) {
    // A NaN level is left out of the maximum. Below, it compares false with the threshold, so that
    // track counts as inactive in that window.
    if (!std::isnan(window.mic_rms)) loudest_mic = std::max(loudest_mic, window.mic_rms);
    if (!std::isnan(window.system_rms)) loudest_system = std::max(loudest_system, window.system_rms);
  }
  // Each track is judged against its own loudest window, so a loud system track does not hide a
  // quiet microphone.
  const float mic_threshold = activity_threshold(loudest_mic);
  const float system_threshold = activity_threshold(loudest_system);

  std::vector<SourceActivitySegment> segments;
  std::optional<SourceActivitySegment> current;
  for (const ActivityWindow& window : windows) {
    SourceActivitySegment next{
        std::string(activity_label(window.mic_rms >= mic_threshold, window.system_rms >= system_threshold)),
        track_duration_ms(window.start), track_duration_ms(window.end), window.mic_rms, window.system_rms};
    if (current && current->source == next.source) {
      // Both weights must be taken before end_ms moves. Otherwise a 100 ms segment joined by a 100
      // ms window would weigh 200 and pull the average towards the older level.
      const double w = weight_ms(next);
      const double s = weight_ms(*current);
      current->end_ms = next.end_ms;
      current->mic_rms = weighted_level(next.mic_rms, w, current->mic_rms, s);
      current->system_rms = weighted_level(next.system_rms, w, current->system_rms, s);
      continue;
    }
    if (current) segments.push_back(std::move(*current));
    current = std::move(next);
  }
  // The last run has no change of label after it to push it out.
  if (current) segments.push_back(std::move(*current));
  return segments;
}

}  // namespace hesk::meeting
