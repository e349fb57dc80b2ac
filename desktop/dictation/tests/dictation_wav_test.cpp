// The dictation WAV, the speech-energy gate over it and the release tail setting.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/dictation/dictation_wav.h"

namespace hesk::dictation {
namespace {

// The value is made unsigned first, so the shift brings in zeros and not the sign. For example
// -32767 becomes 0x8001 and is written as the bytes 01 80.
std::string le16(std::int16_t value) {
  const auto bits = static_cast<std::uint16_t>(value);
  return {static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
}

std::string le32(std::uint32_t value) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  return out;
}

// A declared size may contradict the body, which is how the truncated-data case is made. No pad
// byte is added after an odd body, so the caller has to append it.
std::string chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> declared = std::nullopt) {
  return std::string(id) + le32(declared.value_or(static_cast<std::uint32_t>(body.size()))) + std::string(body);
}

// The RIFF size counts "WAVE" and the chunks but not the eight bytes before them, hence the 4.
std::string riff(std::string chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; }

std::string samples(std::initializer_list<std::int16_t> values) {
  std::string out;
  for (auto v : values) out += le16(v);
  return out;
}

// The format fields are all zero, yet rows using this chunk are measured, so the gate does not
// depend on them.
const std::string kFmt = chunk("fmt ", std::string(16, '\0'));

TEST(DictationWav, HeaderAndSamplesAreExact) {
  // Samples are clamped to ±1, scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so
  // 16383, 2.0 gives 32767, and -0.00002 gives about -0.66 and so 0. NaN becomes silence.
  const float in[] = {0.0f, 1.0f, -1.0f, 0.5f, 2.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(), -0.00002f};
  const std::string wav = encode_dictation_wav(in);
  const std::string expected = "RIFF" + le32(36 + 16) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                               le32(32000) + le16(2) + le16(16) + "data" + le32(16) +
                               samples({0, 32767, -32767, 16383, 32767, -32767, 0, 0});
  EXPECT_EQ(wav, expected);
  EXPECT_EQ(encode_dictation_wav({}).size(), kDictationWavHeaderBytes);
}

TEST(SpeechEnergyGate, MeasuresTheFirstDataChunk) {
  // 0.0035 × 32767 ≈ 114.68: 115 is just above the peak threshold, 114 just below.
  struct Case {
    const char* name;
    std::string wav;
    std::optional<bool> silent;  // none: no gate
    std::size_t samples = 0;
  };
  // The 38 zero bytes are 19 silent samples that keep the rms low, so the peak decides. With 114
  // the rms is about 0.00348 / √20 ≈ 0.00078, under 0.0008; with 115 it is still under, but the
  // peak passes 0.0035. Without the pad skip after LIST, the data header would be read one byte
  // off.
  const Case cases[] = {
      {"all zeros", riff(kFmt + chunk("data", samples({0, 0, 0, 0}))), true, 4},
      {"loud", riff(kFmt + chunk("data", samples({0, 20000, -20000}))), false, 3},
      {"peak just under, rms under", riff(kFmt + chunk("data", samples({114}) + std::string(38, '\0'))), true, 20},
      {"peak just over", riff(kFmt + chunk("data", samples({115}) + std::string(38, '\0'))), false, 20},
      {"odd data size: the last byte is ignored", riff(kFmt + chunk("data", samples({0, 0}) + "\x7f")), true, 2},
      {"odd LIST chunk before data: its pad byte is skipped",
       riff(kFmt + chunk("LIST", "abc") + std::string(1, '\0') + chunk("data", samples({30000, 0}))), false, 2},
      {"data declared longer than the file", riff(kFmt + chunk("data", samples({0, 0}), 400)), std::nullopt},
      {"no data chunk", riff(kFmt), std::nullopt},
      {"empty data chunk", riff(kFmt + chunk("data", "")), std::nullopt},
      {"not RIFF", "RIFX" + riff(kFmt).substr(4), std::nullopt},
      {"too short for a header", "RIFF", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto energy = measure_speech_energy(c.wav);
    // Both sides must agree on whether there is a measurement; this also makes it valid to read
    // c.silent further down.
    ASSERT_EQ(energy.has_value(), c.silent.has_value());
    if (!energy) continue;
    EXPECT_EQ(energy->silent(), *c.silent);
    EXPECT_EQ(energy->samples, c.samples);
  }
}

TEST(SpeechEnergyGate, ThresholdsAreStrict) {
  // Silence needs both values below their thresholds; reaching either one makes the take speech.
  EXPECT_TRUE((SpeechEnergy{0.0034, 0.0007, 1}.silent()));
  EXPECT_FALSE((SpeechEnergy{0.0035, 0.0007, 1}.silent())) << "a peak of exactly 0.0035 is speech";
  EXPECT_FALSE((SpeechEnergy{0.0034, 0.0008, 1}.silent())) << "an rms of exactly 0.0008 is speech";
}

TEST(ReleaseTail, ReadsTheVariableWithItsDefaultAndCap) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t tail;
  };
  // Text that does not parse gives the default, while a number above the cap is cut to 1000. The
  // last value does not fit in 64 bits, so it counts as unparsable and gives 400, not the cap.
  // Surrounding blanks and a single plus sign are accepted.
  const Case cases[] = {{std::nullopt, 400},
                        {"", 400},
                        {"abc", 400},
                        {"-5", 400},
                        {"+", 400},
                        {"0", 0},
                        {"5000", 1000},
                        {"+250", 250},
                        {" 120 ", 120},
                        {"++5", 400},
                        {"1000", 1000},
                        {"1001", 1000},
                        {"99999999999999999999999", 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // A new environment for each row keeps one row's value from reaching the next, so the unset
    // row is really unset.
    support::Env env = support::Env::hermetic();
    if (c.value) env.set(std::string(kReleaseTailVariable), *c.value);
    EXPECT_EQ(release_tail_ms(env), c.tail);
  }
}

}  // namespace
}  // namespace hesk::dictation
