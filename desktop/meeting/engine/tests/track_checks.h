#pragma once
// For the tests that record from a private PulseAudio server: the microphone is a tone source
// at kMicHz and the system audio a sine at kSystemHz played into the null output; a track file
// is checked for which of the two it holds, and for the data size its header gives.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "desktop/meeting/engine/capture/tests/capture_fixtures.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "platform/audio/linux/tests/tone_check.h"

namespace hesk::meeting::testing {

inline constexpr std::uint32_t kMicHz = 440;
inline constexpr std::uint32_t kSystemHz = 1000;

struct TonePowers {
  std::size_t samples = 0;
  double mic = 0;
  double system = 0;
};

// The samples of a 16 kHz track and the power of each tone in them.
inline TonePowers tones_in(const std::filesystem::path& wav) {
  const std::vector<std::int16_t> pcm = read_track_samples(wav);
  std::vector<float> samples;
  samples.reserve(pcm.size());
  for (std::int16_t s : pcm) samples.push_back(static_cast<float>(s) / 32768.0f);
  return TonePowers{pcm.size(), platform::pulse::testing::tone_power(samples, 16000, kMicHz),
                    platform::pulse::testing::tone_power(samples, 16000, kSystemHz)};
}

// The data size field of the file's header, as written.
inline std::uint32_t data_size_field(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  unsigned char bytes[4] = {};
  in.seekg(kDataSizeOffset);
  in.read(reinterpret_cast<char*>(bytes), 4);
  return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
         std::uint32_t(bytes[3]) << 24;
}

}  // namespace hesk::meeting::testing
