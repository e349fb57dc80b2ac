#pragma once
// For the engine's tests: track files written the way a capture leaves them, with the summary
// its writer would report, and a process settings store over a private environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/track_report.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/base/env.h"
#include "support/sync/mutex.h"

namespace hesk::meeting::testing {

inline std::vector<std::int16_t> constant_samples(std::size_t count, std::int16_t value) {
  return std::vector<std::int16_t>(count, value);
}

// Rises by `step` per frame from `start`, wrapping inside 16 bits.
inline std::vector<std::int16_t> ramp_samples(std::size_t count, std::int32_t start, std::int32_t step) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t value = start + static_cast<std::int32_t>(i) * step;
    samples[i] = static_cast<std::int16_t>(((value + 32768) % 65536 + 65536) % 65536 - 32768);
  }
  return samples;
}

// Writes `samples` to `path` through the track writer and gives the writer's report.
inline TrackSummary write_track(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                                std::uint64_t dropped_chunks = 0) {
  auto writer = create_track_wav_writer(path, "test");
  EXPECT_TRUE(writer) << (writer ? "" : writer.error());
  if (!writer) return {};
  EXPECT_TRUE(writer->write_samples(samples));
  EXPECT_TRUE(writer->finalize());
  std::int32_t peak = 0;
  for (std::int16_t s : samples) peak = std::max(peak, s == -32768 ? 32767 : std::abs(static_cast<std::int32_t>(s)));
  TrackSummary summary;
  summary.path = path;
  summary.samples_written = samples.size();
  summary.dropped_chunks = dropped_chunks;
  summary.duration_ms = track_duration_ms(samples.size());
  summary.native_rate = 48000;
  summary.peak = static_cast<float>(peak) / 32767.0f;
  return summary;
}

// Leaves `mutex` poisoned, with `change` applied by the holder that "panicked".
template <class T>
void poison_mutex(support::Mutex<T>& mutex, const std::function<void(T&)>& change = {}) {
  try {
    auto guard = mutex.lock();
    if (change) change(*guard);
    throw std::runtime_error("the holder panicked");
  } catch (const std::runtime_error&) {
  }
}

// The meeting knobs read from `env` alone, for the length of a test.
class ScopedMeetingSettings {
 public:
  explicit ScopedMeetingSettings(support::Env env = support::Env::hermetic()) {
    folders_->local_app_data_folder = folder_.path();
    reset_meeting_settings_for_tests({folders_, std::move(env), nullptr});
  }
  ~ScopedMeetingSettings() { reset_meeting_settings_for_tests({}); }
  ScopedMeetingSettings(const ScopedMeetingSettings&) = delete;
  ScopedMeetingSettings& operator=(const ScopedMeetingSettings&) = delete;

 private:
  core::testing::TempFolder folder_;
  std::shared_ptr<core::FixedFolderProvider> folders_ = std::make_shared<core::FixedFolderProvider>();
};

}  // namespace hesk::meeting::testing
