#include "desktop/meeting/engine/capture/meeting_sample_sink.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "recorder/resample.h"

namespace hesk::meeting {

std::int16_t meeting_sample_to_i16(float sample) {
  if (std::isnan(sample)) return 0;
  const float limited = std::clamp(sample, -1.0f, 1.0f);
  const float scaled = limited >= 0.0f ? limited * 32767.0f : limited * 32768.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

void push_meeting_samples(std::vector<float> samples, std::uint32_t rate, const std::atomic<bool>& skip,
                          support::Sender<CaptureChunk>& writer, std::atomic<std::uint64_t>& dropped,
                          support::Sender<LiveAudioChunk>* live, MeetingSource source) {
  // A muted stretch is absent from the track, not silence in it.
  if (skip.load(std::memory_order_relaxed) || samples.empty()) return;
  auto resampled = recorder::resample_capture_to_16k(std::span<const float>(samples), rate);
  if (!resampled) {
    dropped.fetch_add(1);
    return;
  }
  CaptureChunk chunk(resampled->size());
  std::transform(resampled->begin(), resampled->end(), chunk.begin(), meeting_sample_to_i16);
  if (chunk.empty()) return;
  // Each queue decides alone: the live copy goes first, so a full writer queue does not cost it.
  if (live) (void)live->try_send(LiveAudioChunk{chunk, source});
  if (!writer.try_send(std::move(chunk))) dropped.fetch_add(1);
}

}  // namespace hesk::meeting
