/*
 * Cuts a source's growing audio into overlapping windows and turns each window's transcript into
 * chunks that do not repeat earlier text. The cut measures how much of the window the previous one
 * covered and stores that in the window; new_live_chunks then uses it to drop and stamp segments,
 * so segments must be passed with the window they came from. Progress between cuts is kept in the
 * LiveSourceBuffer alone, which each cut advances and trims.
 */
#include "desktop/meeting/engine/capture/live_window.h"

#include <algorithm>
#include <limits>

#include "desktop/meeting/model/saturating.h"
#include "support/base/text.h"

namespace hesk::meeting {
namespace {

// Multiplies before dividing to keep the milliseconds, with the product capped instead of
// wrapping. The result rounds down: at a rate of 16000, 24 samples give 1 ms.
std::uint64_t samples_to_ms(std::uint64_t samples) {
  const std::uint64_t product = samples > kU64Max / 1000 ? kU64Max : samples * 1000;
  return product / kTrackSampleRate;
}

}  // namespace

const LiveSourceLabels& live_source_labels(MeetingSource source) {
  static const LiveSourceLabels mic{"mic", "you", "You"};
  static const LiveSourceLabels system{"system", "speaker_1", "Speaker 1"};
  return source == MeetingSource::mic ? mic : system;
}

std::optional<LiveWindow> cut_live_window(LiveSourceBuffer& buffer, const LiveTranscriptSettings& settings) {
  // A context shorter than min_samples is raised to it, so trimming never leaves a window below
  // the minimum.
  const std::uint64_t context = std::max({settings.context_samples, settings.min_samples, std::uint64_t{1}});
  const std::uint64_t step = std::max(settings.step_samples, std::uint64_t{1});
  const std::uint64_t held = buffer.samples.size();
  if (held < settings.min_samples) return std::nullopt;
  const std::uint64_t end = buffer.base + held;
  // A step of at least 1 keeps a planned next_due away from 0, the mark for "not planned yet".
  if (buffer.next_due == 0) buffer.next_due = saturating_add(buffer.base, step);
  if (end < buffer.next_due) return std::nullopt;

  const std::uint64_t reach_back = end > context ? end - context : 0;
  const std::uint64_t start = std::max(reach_back, buffer.base);
  LiveWindow window;
  window.samples.assign(buffer.samples.begin() + static_cast<std::ptrdiff_t>(start - buffer.base),
                        buffer.samples.end());
  const std::uint64_t previous = buffer.covered_end;
  buffer.covered_end = end;
  // Counted from the actual end, so a late cut is not followed by catch-up windows: with step 100,
  // due 200 and end 350, the next is due at 450.
  buffer.next_due = saturating_add(end, step);
  if (reach_back > buffer.base) {
    buffer.samples.erase(buffer.samples.begin(),
                         buffer.samples.begin() + static_cast<std::ptrdiff_t>(start - buffer.base));
    buffer.base = start;
  }
  // The comparison guards the unsigned subtraction when the last cut ended before this start.
  window.overlap_ms = previous >= start ? samples_to_ms(previous - start) : 0;
  window.start_ms = samples_to_ms(start);
  return window;
}

std::string live_window_stem(MeetingSource source, std::uint64_t start_ms) {
  std::string digits = std::to_string(start_ms);
  if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
  return "live-" + std::string(live_source_labels(source).label) + "-" + digits;
}

std::vector<MeetingLiveTranscriptChunk> new_live_chunks(const std::vector<MeetingTranscriptSegment>& segments,
                                                        const LiveWindow& window, MeetingSource source,
                                                        std::uint64_t first_index) {
  const LiveSourceLabels& labels = live_source_labels(source);
  std::vector<MeetingLiveTranscriptChunk> chunks;
  for (const MeetingTranscriptSegment& segment : segments) {
    std::string_view text = support::trim(segment.text);
    if (text.empty()) continue;
    // Added to the segment rather than subtracted from the overlap, which could wrap below 0. With
    // an overlap of 2000 ms, a start of 1500 stays and 1499 is dropped.
    if (saturating_add(segment.start_ms, kLiveOverlapToleranceMs) < window.overlap_ms) continue;
    MeetingLiveTranscriptChunk chunk;
    chunk.chunk_index = saturating_add(first_index, chunks.size());
    chunk.source = std::string(labels.label);
    chunk.speaker_id = std::string(labels.speaker_id);
    chunk.speaker_name = std::string(labels.speaker_name);
    chunk.timestamp_ms = saturating_add(window.start_ms, std::max(segment.start_ms, window.overlap_ms));
    chunk.text = std::string(text);
    chunk.is_final = true;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace hesk::meeting
