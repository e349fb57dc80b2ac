// The speech-energy gate on real track files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "desktop/meeting/engine/processing/rms_gate.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

using support::log::Level;
using testing::constant_samples;
using testing::write_track;

// The gate returns only yes or no, so these log messages are how the tests tell which path led to
// the answer.
constexpr std::string_view kScanFailed = "[meeting_engine] RMS gate scan failed; falling back to peak gate";
constexpr std::string_view kBelowFloor = "[meeting_engine] track RMS below speech floor";

// Each test gets its own folder and log. The folder is checked in SetUp because a fatal failure
// there keeps the test body from running.
class RmsGate : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder.ok()); }
  core::testing::TempFolder folder;
  support::log::testing::ScopedRecordingLogger logs;
};

TEST_F(RmsGate, DecidesByPeakThenByLevel) {
  testing::ScopedMeetingSettings settings;
  // 60/32767 is 0.0018 in level: under the 0.0032 floor, though its peak passes.
  std::vector<std::int16_t> quiet_with_click = constant_samples(16000, 60);
  // 3000/32767 is 0.092, which clears the peak check. Spread over 16000 samples, the click lifts
  // the level only from 60 to about 64.5, or 0.0020, still under the floor.
  quiet_with_click[100] = 3000;
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    bool passes;
    bool below_floor_logged;
  };
  // The level 200/32767 is 0.0061 and passes the 0.0032 floor. Silence and an empty track have a
  // peak of 0 and are refused at the first check, which is why no warning about the level is
  // expected.
  const std::vector<Case> cases = {
      {"speech-level tone", constant_samples(16000, 3000), true, false},
      {"level just over the floor", constant_samples(16000, 200), true, false},
      {"level under the floor", quiet_with_click, false, true},
      {"silence", constant_samples(16000, 0), false, false},
      {"no samples", {}, false, false},
  };
  for (const Case& c : cases) {
    // Cleared for each case, or the warning from one case would be found again in the next.
    logs.sink().clear();
    TrackSummary track = write_track(folder.path() / "track.wav", c.samples);
    EXPECT_EQ(track_passes_rms_gate(track), c.passes) << c.name;
    EXPECT_EQ(logs.sink().contains(Level::Warn, kBelowFloor), c.below_floor_logged) << c.name;
  }
}

// A peak that is not finite is refused as well, even infinity, which a plain comparison with the
// floor would let through.
TEST_F(RmsGate, APeakUnderTheFloorIsRefusedWithoutReadingTheFile) {
  testing::ScopedMeetingSettings settings;
  struct Case {
    const char* name;
    float peak;
  };
  for (const Case& c : std::vector<Case>{
           {"0.004", 0.004f}, {"not a number", std::nanf("")}, {"infinite", std::numeric_limits<float>::infinity()}}) {
    // The file does not exist: reading it would log the scan failure and pass.
    TrackSummary track{folder.path() / "missing.wav", 16000, 0, 1000, 16000, c.peak};
    EXPECT_FALSE(track_passes_rms_gate(track)) << c.name;
  }
  EXPECT_FALSE(logs.sink().contains(Level::Warn, kScanFailed));
}

TEST_F(RmsGate, AZeroFloorPassesEveryReadableTrackWithAPeak) {
  support::Env env = support::Env::hermetic();
  // Has to be set before the settings are built from this environment on the next line.
  env.set("TOLVANE_MEETING_ASR_MIN_RMS", "0");
  testing::ScopedMeetingSettings settings(env);
  std::vector<std::int16_t> samples = constant_samples(16000, 0);
  // One sample of 200 among 16000 gives a level of 200 / sqrt(16000) = 1.58, or about 0.00005,
  // which only a floor of 0 lets pass.
  samples[0] = 200;  // peak 0.0061, level far under the default floor
  TrackSummary track = write_track(folder.path() / "track.wav", samples);
  EXPECT_TRUE(track_passes_rms_gate(track));
  EXPECT_FALSE(logs.sink().contains(Level::Warn, kBelowFloor));
}

// When the level cannot be measured, a track with a good peak is kept: the gate passes it and logs
// the reason once.
TEST_F(RmsGate, AnUnreadableFileFallsBackToThePeak) {
  testing::ScopedMeetingSettings settings;
  struct Case {
    const char* name;
    std::string bytes;  // none: no file at all
    bool exists;
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {"missing", "", false, "failed to open WAV for level analysis: "},
      {"not a WAV", "hello, not audio at all, but long enough to be looked at", true,
       "failed to open WAV for level analysis: "},
  };
  for (const Case& c : cases) {
    logs.sink().clear();
    std::filesystem::path path = folder.path() / (std::string(c.name) + ".wav");
    if (c.exists) folder.write(path.filename(), c.bytes);
    TrackSummary track{path, 16000, 0, 1000, 16000, 0.5f};
    EXPECT_TRUE(track_passes_rms_gate(track)) << c.name;
    auto events = logs.sink().events();
    ASSERT_EQ(logs.sink().count(Level::Warn, kScanFailed), 1u) << c.name;
    for (const auto& event : events) {
      // Other messages may be logged too; the count above has already shown that exactly one is
      // the scan failure.
      if (event.message != kScanFailed) continue;
      ASSERT_EQ(event.fields.size(), 1u);
      EXPECT_EQ(event.fields[0].key, "error");
      EXPECT_TRUE(event.fields[0].value.starts_with(c.error_start)) << event.fields[0].value;
    }
  }

  // A file cut short inside its samples: the read fails mid-way and the peak decides.
  logs.sink().clear();
  TrackSummary cut = write_track(folder.path() / "cut.wav", constant_samples(1000, 0));
  // The header still announces 1000 samples, or 2000 bytes, but only 500 bytes follow the 44 of
  // the header, so reading stops after 250 samples.
  std::filesystem::resize_file(cut.path, 44 + 500);
  // The samples are silent, so the peak has to be set by hand. Judged by the part that could be
  // read, the track would be refused; passing shows that the partial level is thrown away.
  cut.peak = 0.5f;
  EXPECT_TRUE(track_passes_rms_gate(cut));
  bool found = false;
  for (const auto& event : logs.sink().events()) {
    if (event.message != kScanFailed) continue;
    found = true;
    EXPECT_EQ(event.fields[0].value,
              "failed to read WAV sample for level analysis: the file ends before its data chunk does");
  }
  // Without this the loop would also succeed if the message had never been logged.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace hesk::meeting
