// The WAV header walk: the length from the first data chunk, and no length for anything odd.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/engine/library/tests/library_fixture.h"
#include "desktop/meeting/engine/library/wav_duration.h"

namespace hesk::meeting {
namespace {

using testing::fmt_body;
using testing::riff_wave;
using testing::wav_chunk;

// Builds WAV files as byte strings, writes each one into a library folder and compares what the
// header walk returns with the expected milliseconds. The table runs from well-formed files,
// through odd chunk layouts and sample sizes that still give a length, to files that must give
// none. A path that was never written is checked last, outside the table, because it has no bytes
// to list.
TEST(WavHeaderDuration, WalksTheChunksToTheFirstDataChunk) {
  struct Case {
    const char* name;
    std::string bytes;
    // No value means the walk must refuse the file, which differs from a length of 0 ms.
    std::optional<std::uint64_t> ms;
  };
  // At 16,000 Hz, mono, 2 bytes a sample, one second takes 32,000 bytes, so the cases that accept
  // this chunk expect 1000.
  const std::string silence_1s_mono(32000, '\0');
  // The expected lengths are bytes × 1000 / bytes per second: 192,000,000 / (48,000 × 2 × 2) is
  // 1000, and 40,001,000 / 32,000 is 1250.03, cut to 1250. For 4-bit samples 4 / 8 gives 0, which
  // is raised to 1, so 8,000 bytes at 8,000 Hz last 1000 ms.
  const std::vector<Case> cases = {
      {"48 kHz stereo 16-bit, 192,000 data bytes", testing::pcm_wav(2, 48000, 16, 192000), 1000},
      {"16 kHz mono 16-bit, 40,001 bytes round down", testing::pcm_wav(1, 16000, 16, 40001), 1250},
      {"a list chunk before fmt is skipped",
       riff_wave({wav_chunk("LIST", "INFOabcd"), wav_chunk("fmt ", fmt_body(1, 16000, 16)),
                  wav_chunk("data", silence_1s_mono)}),
       1000},
      {"an odd-sized chunk is followed by its pad byte",
       riff_wave(
           {wav_chunk("fmt ", fmt_body(1, 16000, 16)), wav_chunk("junk", "abc"), wav_chunk("data", silence_1s_mono)}),
       1000},
      {"an 18-byte fmt chunk still gives the format",
       riff_wave(
           {wav_chunk("fmt ", fmt_body(1, 16000, 16) + std::string(2, '\0')), wav_chunk("data", silence_1s_mono)}),
       1000},
      {"8-bit samples count one byte each", testing::pcm_wav(1, 8000, 8, 4000), 500},
      {"4-bit samples count as one byte",
       riff_wave({wav_chunk("fmt ", fmt_body(1, 8000, 4)), wav_chunk("data", std::string(8000, '\0'))}), 1000},
      {"data before fmt", riff_wave({wav_chunk("data", silence_1s_mono), wav_chunk("fmt ", fmt_body(1, 16000, 16))}),
       std::nullopt},
      {"no fmt chunk at all", riff_wave({wav_chunk("data", silence_1s_mono)}), std::nullopt},
      {"a fmt chunk shorter than 16 bytes",
       riff_wave({wav_chunk("fmt ", fmt_body(1, 16000, 16).substr(0, 14)), wav_chunk("data", silence_1s_mono)}),
       std::nullopt},
      {"a skipped chunk claiming more than the file holds",
       riff_wave({wav_chunk("fmt ", fmt_body(1, 16000, 16)), wav_chunk("LIST", "INFO", 4096),
                  wav_chunk("data", silence_1s_mono)}),
       std::nullopt},
      {"a data chunk claiming more than the file holds",
       riff_wave({wav_chunk("fmt ", fmt_body(1, 16000, 16)), wav_chunk("data", "abcd", 32000)}), std::nullopt},
      {"a sample rate of zero", riff_wave({wav_chunk("fmt ", fmt_body(1, 0, 16)), wav_chunk("data", silence_1s_mono)}),
       std::nullopt},
      {"zero channels", riff_wave({wav_chunk("fmt ", fmt_body(0, 16000, 16)), wav_chunk("data", silence_1s_mono)}),
       std::nullopt},
      {"no data chunk before the end", riff_wave({wav_chunk("fmt ", fmt_body(1, 16000, 16))}), std::nullopt},
      {"not RIFF", "RIFX" + testing::pcm_wav(1, 16000, 16, 100).substr(4), std::nullopt},
      {"not WAVE", testing::pcm_wav(1, 16000, 16, 100).replace(8, 4, "AVI "), std::nullopt},
      {"shorter than the RIFF header", "RIFF\x04", std::nullopt},
      {"an empty file", "", std::nullopt},
  };
  testing::MeetingLibraryFolder library;
  for (const Case& c : cases) {
    auto path = library.root().write("case.wav", c.bytes);
    // The case name is printed on a mismatch, and the loop goes on, so one run shows every failing
    // case.
    EXPECT_EQ(wav_header_duration_ms(path), c.ms) << c.name;
  }
  EXPECT_EQ(wav_header_duration_ms(library.root().path() / "missing.wav"), std::nullopt);
}

}  // namespace
}  // namespace hesk::meeting
