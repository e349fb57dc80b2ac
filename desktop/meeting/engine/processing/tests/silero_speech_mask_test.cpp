// The meeting's speech mask with the shipped voice-activity model: a track of recorded speech with
// quiet noise around it keeps the speech sample for sample and is silent away from it; the model
// is the one the default search finds in the shipped layout.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/engine/processing/silero_speech_detector.h"
#include "desktop/meeting/engine/processing/tests/meeting_settings_fixture.h"
#include "desktop/meeting/engine/processing/track_conditioning.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/base/env.h"
#include "testing/system_parts/skip.h"

namespace hesk::meeting {
namespace real_speech_mask {

// "go forward ten meters", 16 kHz signed 16-bit mono; the words run from about 0.45 s to 2.40 s.
constexpr const char* kClip = "/usr/share/pocketsphinx/test/data/goforward.raw";
constexpr double kWordsStart = 0.45;
constexpr double kWordsEnd = 2.40;
constexpr std::size_t kRate = 16000;

std::vector<std::int16_t> read_clip() {
  std::ifstream in(kClip, std::ios::binary);
  std::vector<std::int16_t> samples;
  std::int16_t s = 0;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
  return samples;
}

void write_track(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  auto writer = create_track_wav_writer(path, "test");
  ASSERT_TRUE(writer.has_value()) << writer.error();
  ASSERT_TRUE(writer->write_samples(samples).has_value());
  ASSERT_TRUE(writer->finalize().has_value());
}

std::vector<std::int16_t> read_track(const std::filesystem::path& path) {
  auto reader = open_track_wav_reader(path);
  EXPECT_TRUE(reader.has_value());
  std::vector<std::int16_t> samples;
  if (!reader) return samples;
  for (;;) {
    auto sample = read_track_sample(*reader, "test");
    if (!sample || !*sample) break;
    samples.push_back(**sample);
  }
  return samples;
}

TEST(RealSpeechMask, KeepsTheSpeechAndSilencesTheRest) {
  testing::use_private_meeting_settings();
  ASSERT_TRUE(meeting_vad_enabled());
  if (!std::filesystem::exists(kClip)) SKIP_WITHOUT_SYSTEM_PART("no recorded clip (Debian's pocketsphinx-testdata)");
  const std::vector<std::int16_t> clip = read_clip();
  ASSERT_GT(clip.size(), 2 * kRate);

  // The program's default search with nothing downloaded, in the layout the program ships in:
  // <prefix>/bin/ for the program, <prefix>/resources/models/ for the built model.
  core::testing::TempFolder home;
  const std::filesystem::path prefix = home.path() / "prefix";
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "resources" / "models");
  const std::filesystem::path shipped = prefix / "resources" / "models" / "ggml-silero-v5.1.2.bin";
  std::filesystem::copy_file(TOLVANE_SILERO_MODEL_FILE, shipped);
  auto folders = std::make_shared<core::FixedFolderProvider>();
  folders->local_app_data_folder = home.path() / "data";
  folders->profile_folder = home.path();
  folders->executable_file = prefix / "bin" / "hesk_desktop";
  const MeetingAsrSources sources{folders, support::Env::hermetic(), nullptr};
  const std::optional<std::filesystem::path> model = resolve_silero_vad_model(sources);
  ASSERT_TRUE(model.has_value()) << "no Silero model found from " << folders->executable_file->string();
  EXPECT_TRUE(std::filesystem::equivalent(*model, shipped)) << model->string();

  // 1.5 s of quiet noise, the clip, 2 s of noise, the clip again, 1.5 s of noise.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> noise(-120, 120);
  std::vector<std::int16_t> track;
  std::vector<std::pair<std::size_t, std::size_t>> words;  // samples
  auto quiet = [&](double seconds) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * kRate); ++i) {
      track.push_back(static_cast<std::int16_t>(noise(rng)));
    }
  };
  quiet(1.5);
  for (int copy = 0; copy < 2; ++copy) {
    words.emplace_back(track.size() + static_cast<std::size_t>(kWordsStart * kRate),
                       track.size() + static_cast<std::size_t>(kWordsEnd * kRate));
    track.insert(track.end(), clip.begin(), clip.end());
    quiet(copy == 0 ? 2.0 : 1.5);
  }
  write_track(home.path() / "mic.wav", track);
  write_track(home.path() / "plain.wav", track);

  SileroSpeechDetector detector;
  TrackConditioningDeps deps = plain_track_conditioning();
  deps.detector = &detector;
  deps.silero_model = [&] { return model; };
  auto masked_path = condition_track_for_asr(home.path() / "mic.wav", true, deps);
  ASSERT_TRUE(masked_path.has_value()) << masked_path.error();
  auto plain_path = condition_track_for_asr(home.path() / "plain.wav", false, deps);
  ASSERT_TRUE(plain_path.has_value()) << plain_path.error();
  const std::vector<std::int16_t> masked = read_track(*masked_path);
  const std::vector<std::int16_t> plain = read_track(*plain_path);
  ASSERT_EQ(masked.size(), track.size());
  ASSERT_EQ(plain.size(), track.size());

  // The mask pads speech by 250 ms; a chunk (32 ms) and the detector's own bounds come on top.
  const std::size_t margin = kRate * 4 / 10;
  std::size_t far_samples = 0;
  std::size_t far_noise = 0;
  for (std::size_t i = 0; i < track.size(); ++i) {
    bool inside = false;
    bool near = false;
    for (const auto& [start, end] : words) {
      inside = inside || (i >= start + kRate / 10 && i < end - kRate / 10);
      near = near || (i + margin >= start && i < end + margin);
    }
    if (inside) {
      ASSERT_EQ(masked[i], plain[i]) << "speech sample " << i << " was not kept";
    }
    if (!near) {
      ++far_samples;
      far_noise += plain[i] != 0 ? 1 : 0;
      ASSERT_EQ(masked[i], 0) << "sample " << i << " away from the speech was kept";
    }
  }
  // The noise survives conditioning without the mask, so the silence above is the mask's work.
  EXPECT_GT(far_samples, 3 * kRate);
  EXPECT_GT(far_noise, far_samples / 2);
}

}  // namespace real_speech_mask
}  // namespace hesk::meeting
