/*
 * Builds WAV files byte by byte in memory and checks what the decoder makes of them. Small writers
 * produce little-endian fields and chunks, WavFile assembles them into a file, and table rows
 * alter one aspect at a time before handing the bytes over. The bare decode is tested for chunk
 * scanning, sample formats, channel mixing, resampling and non-finite samples, with a recording
 * logger capturing the warnings. The fixture tests then run the full path, which conditions the
 * decoded samples with a fake noise suppressor that counts how often it is used.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr-core/wav_decode.h"
#include "core/preprocess/fake_noise_suppressor.h"
#include "core/preprocess/resample.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace asr_core {
namespace {

// RIFF stores its numbers low byte first, whatever the machine's own order, so the bytes are split
// by hand: 0x1234 goes out as 34 12.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  // The lowest byte leaves first: 16000 is 0x3E80 and becomes 80 3E 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::string pcm16(const std::vector<std::int16_t>& values) {
  std::string out;
  // The cast to unsigned keeps the two's complement bits, so -1 is written as FF FF and the shift
  // in put_u16 brings in no sign bits.
  for (std::int16_t v : values) put_u16(out, static_cast<std::uint16_t>(v));
  return out;
}
std::string float32(const std::vector<float>& values) {
  std::string out;
  // Copying the bits instead of converting the value lets NaN and the infinities reach the file
  // unchanged.
  for (float v : values) put_u32(out, std::bit_cast<std::uint32_t>(v));
  return out;
}
// Writes id, size and body. A given size replaces the true one, which is how the tests make
// headers that disagree with their content. No pad byte is added after an odd-sized body, so a
// caller that wants one appends it.
std::string chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> size = {}) {
  std::string out(id);
  put_u32(out, size.value_or(static_cast<std::uint32_t>(body.size())));
  out.append(body);
  return out;
}

// A WAV file as bytes: "RIFF", a size, "WAVE", the chunks before "fmt " (none: the header fields
// sit at their canonical offsets), a 16-byte "fmt " chunk (more with `fmt_tail`) and whatever
// chunks follow.
struct WavFile {
  std::string riff = "RIFF";
  std::string wave = "WAVE";
  // In WAV, 1 is the tag of integer PCM, 3 that of floats, and 0xFFFE says that the real tag sits
  // in the extension.
  std::uint16_t format_tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits = 16;
  std::string before_fmt;  // the chunks before "fmt "
  std::string fmt_tail;    // appended to the 16-byte "fmt " body
  std::string after_fmt;   // the chunks after "fmt "

  // An empty list still writes a data chunk, with size 0. A test that needs a file without any
  // data chunk has to replace after_fmt.
  static WavFile pcm(const std::vector<std::int16_t>& samples) {
    WavFile f;
    f.after_fmt = chunk("data", pcm16(samples));
    return f;
  }

  // Sizes and rates are computed here, after all changes to the fields, so a row can alter
  // channels or bits without touching the derived values.
  std::string bytes() const {
    std::string fmt_body;
    put_u16(fmt_body, format_tag);
    put_u16(fmt_body, channels);
    put_u32(fmt_body, sample_rate);
    // Bytes per second, then bytes per frame: 16-bit stereo at 16000 gives 16000 * 2 * 2 = 64000
    // and 2 * 2 = 4. With zero channels both become 0.
    put_u32(fmt_body, sample_rate * channels * (bits / 8));
    put_u16(fmt_body, static_cast<std::uint16_t>(channels * (bits / 8)));
    put_u16(fmt_body, bits);
    std::string rest = wave + before_fmt + chunk("fmt ", fmt_body + fmt_tail) + after_fmt;
    std::string out = riff;
    // The RIFF size leaves out the first 8 bytes but counts "WAVE". For a file without samples
    // that is 4 + 24 + 8 = 36, and the whole file is 44 bytes long.
    put_u32(out, static_cast<std::uint32_t>(rest.size()));
    return out + rest;
  }
};

// The file is taken by value, so the change applies to a copy and a table row can stay a single
// expression. The callable has to take its argument by reference, or its edits would be lost.
template <class F>
WavFile with(WavFile f, F change) {
  change(f);
  return f;
}

// Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1. The division is exact in
// a float, so the tests can compare with == and need no tolerance.
float s16(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }

// The extensible form's 24 more bytes: extension size, valid bits, channel mask and the
// sub-format GUID, whose first two bytes are the real tag.
std::string extensible_tail(std::uint16_t tag, std::uint16_t valid_bits) {
  std::string out;
  // 22 counts the bytes after this field: 2 of valid bits, 4 of channel mask and 16 of sub-format.
  put_u16(out, 22);
  put_u16(out, valid_bits);
  put_u32(out, 0);
  put_u16(out, tag);
  // The explicit length is needed because the literal begins with a zero byte; without it the view
  // would be empty.
  out.append(std::string_view("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14));
  return out;
}

// The outer tag only announces the extension, and the tag argument goes into the tail. Sample
// width and valid bits are set to the same value.
WavFile extensible(std::uint16_t tag, std::uint16_t bits, std::string data) {
  WavFile f;
  f.format_tag = 0xFFFE;
  f.bits = bits;
  f.fmt_tail = extensible_tail(tag, bits);
  f.after_fmt = chunk("data", data);
  return f;
}

// The element width has to be 32 here, since tag 3 with the default 16 bits is one of the formats
// the decoder rejects.
WavFile floats(const std::vector<float>& values) {
  WavFile f;
  f.format_tag = 3;
  f.bits = 32;
  f.after_fmt = chunk("data", float32(values));
  return f;
}

TEST(WavDecode, HeaderChunksAndSampleFormats) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> samples;  // expected before conditioning, when `error` is empty
    std::string error;           // the display text of the expected failure
  };
  // A chunk the decoder has to step over. The length 16 is spelled out because the text holds zero
  // bytes, at which a plain literal would be cut off.
  const std::string list_chunk = chunk("LIST", std::string("INFOISFT\x04\0\0\0abcd", 16));
  // Rows that succeed keep the rate of 16000, so no resampling blurs the expected values. Mixing
  // divides by the channel count even for an incomplete frame: 1000, 3000, 2000 in stereo give
  // (1000 + 3000) / 2 = 2000 and then 2000 / 2 = 1000, each over 32768.
  const Case cases[] = {
      {"header only (44 bytes)", with(WavFile::pcm({}), [](WavFile&) {}).bytes(), {}, "recording audio is empty"},
      {"one 16-bit sample (46 bytes)", WavFile::pcm({16384}).bytes(), {0.5f}, ""},
      {"full scale both ways", WavFile::pcm({-32768, 32767}).bytes(), {-1.0f, s16(32767)}, ""},
      {"short buffer", std::string("RIFF\x24\0\0\0WAVE", 12), {}, "recording audio is empty"},
      {"not RIFF",
       with(WavFile::pcm({1}), [](WavFile& f) { f.riff = "RIFX"; }).bytes(),
       {},
       "invalid WAV audio: not a valid WAV file"},
      {"not WAVE",
       with(WavFile::pcm({1}), [](WavFile& f) { f.wave = "AVI "; }).bytes(),
       {},
       "invalid WAV audio: not a valid WAV file"},
      {"no data chunk",
       with(WavFile::pcm({}), [&](WavFile& f) { f.after_fmt = list_chunk; }).bytes(),
       {},
       "invalid WAV audio: no data chunk found"},
      {"a LIST chunk before data",
       with(WavFile::pcm({}),
            [&](WavFile& f) {
              // The scan has to pass 8 header bytes and 16 body bytes before it meets the samples.
              f.after_fmt = list_chunk + chunk("data", pcm16({100, -200}));
            })
           .bytes(),
       {s16(100), s16(-200)},
       ""},
      {"odd-sized chunk skipped with its pad byte",
       with(WavFile::pcm({}),
            [](WavFile& f) { f.after_fmt = chunk("junk", "abc") + std::string(1, '\0') + chunk("data", pcm16({300})); })
           .bytes(),
       {s16(300)},
       ""},
      {"a chunk after data is not read as samples",
       with(WavFile::pcm({}),
            [](WavFile& f) {
              // The 4 bytes in LIST would read as the samples 9 and 10 if the data size were
              // ignored.
              f.after_fmt = chunk("data", pcm16({7})) + chunk("LIST", pcm16({9, 10}));
            })
           .bytes(),
       {s16(7)},
       ""},
      {"data size larger than the file runs to the end",
       with(WavFile::pcm({}),
            [](WavFile& f) {
              // Only 4 bytes follow the declared size of almost 4 GiB, so the size has to be cut
              // to what is there; adding it to an offset in 32 bits would wrap around.
              f.after_fmt = chunk("data", pcm16({1, 2}), 0xFFFFFFF0u);
            })
           .bytes(),
       {s16(1), s16(2)},
       ""},
      {"data size of 0 (still recording) runs to the end",
       with(WavFile::pcm({}),
            [](WavFile& f) {
              // A size of 0 with bytes behind it means the length was not filled in yet. With
              // nothing behind it, as in the header-only row, the recording counts as empty.
              f.after_fmt = chunk("data", pcm16({1, 2}), 0);
            })
           .bytes(),
       {s16(1), s16(2)},
       ""},
      {"data size smaller than what follows is honoured",
       with(WavFile::pcm({}),
            [](WavFile& f) {
              // 6 bytes follow but the header claims 2, so one sample is read and the other two
              // are left alone.
              f.after_fmt = chunk("data", pcm16({1, 2, 3}), 2);
            })
           .bytes(),
       {s16(1)},
       ""},
      {"the format is read from its chunk, not from fixed offsets",
       with(WavFile::pcm({100, 300, -500, 700}),
            [&](WavFile& f) {
              // This chunk moves the format 36 bytes back. A reader using the usual offset 22 for
              // the channel count would find 7F 7F there. Read properly as stereo, the samples
              // average to (100 + 300) / 2 = 200 and (-500 + 700) / 2 = 100.
              f.before_fmt = chunk("JUNK", std::string(28, '\x7F'));
              f.channels = 2;
            })
           .bytes(),
       {s16(200), s16(100)},
       ""},
      {"fmt after data",
       with(WavFile::pcm({}),
            [](WavFile& f) {
              // pcm({}) has left an empty data chunk after the format, so this file holds two. The
              // samples come from the first, and they can only be mixed once the later format
              // chunk is known.
              f.before_fmt = chunk("data", pcm16({5, 6}));
              f.channels = 2;
            })
           .bytes(),
       {(s16(5) + s16(6)) / 2.0f},
       ""},
      {"no fmt chunk",
       std::string("RIFF\x30\0\0\0WAVE", 12) + chunk("LIST", std::string(16, 'x')) + chunk("data", pcm16({1, 2})),
       {},
       "invalid WAV audio: no fmt chunk found"},
      {"fmt chunk too short for the format",
       std::string("RIFF\x30\0\0\0WAVE", 12) + chunk("fmt ", std::string("\x01\0\x01\0\x80\x3E\0\0", 8)) +
           chunk("data", pcm16({1, 2, 3, 4, 5, 6})),
       {},
       "invalid WAV audio: no fmt chunk found"},
      {"chunk size pointing far past the end",
       with(WavFile::pcm({}),
            [](WavFile& f) { f.after_fmt = chunk("junk", "ab", 0xFFFFFFFFu) + chunk("data", pcm16({5})); })
           .bytes(),
       {},
       "invalid WAV audio: no data chunk found"},
      {"trailing odd byte dropped",
       with(WavFile::pcm({}),
            [](WavFile& f) {
              // The data size is 5 here, the stray byte included: two whole samples fit and the
              // fifth byte is dropped.
              f.after_fmt = chunk("data", pcm16({4, 5}) + "x");
            })
           .bytes(),
       {s16(4), s16(5)},
       ""},
      {"data present but empty",
       with(WavFile::pcm({}), [&](WavFile& f) { f.after_fmt = list_chunk + chunk("data", ""); }).bytes(),
       {},
       "recording audio is empty"},
      {"data holding less than one sample",
       with(WavFile::pcm({}), [&](WavFile& f) { f.after_fmt = list_chunk + chunk("data", "z"); }).bytes(),
       {},
       "recording audio is empty"},
      {"24-bit",
       with(WavFile::pcm({1, 2, 3}), [](WavFile& f) { f.bits = 24; }).bytes(),
       {},
       "invalid WAV audio: unsupported WAV bit depth: 24"},
      {"8-bit",
       with(WavFile::pcm({1, 2}), [](WavFile& f) { f.bits = 8; }).bytes(),
       {},
       "invalid WAV audio: unsupported WAV bit depth: 8"},
      {"bit depth is checked after the chunk scan",
       with(WavFile::pcm({}),
            [&](WavFile& f) {
              // Two things are wrong with this file, and the missing data chunk is the one
              // reported.
              f.bits = 24;
              f.after_fmt = list_chunk;
            })
           .bytes(),
       {},
       "invalid WAV audio: no data chunk found"},
      {"32-bit floats, unclamped", floats({1.5f, -2.25f, 0.125f}).bytes(), {1.5f, -2.25f, 0.125f}, ""},
      {"32-bit integers under the integer format tag",
       with(WavFile::pcm({}),
            [](WavFile& f) {
              // The bytes are valid floats, yet the tag says integer. The decoder goes by the tag
              // and refuses instead of guessing from the width.
              f.bits = 32;
              f.after_fmt = chunk("data", float32({0.5f, 0.25f}));
            })
           .bytes(),
       {},
       "invalid WAV audio: unsupported WAV sample format: 32-bit integer"},
      {"16-bit under the float format tag",
       with(WavFile::pcm({1, 2}), [](WavFile& f) { f.format_tag = 3; }).bytes(),
       {},
       "invalid WAV audio: unsupported WAV sample format: 16-bit float"},
      {"a compressed format tag",
       with(WavFile::pcm({1, 2}), [](WavFile& f) { f.format_tag = 2; }).bytes(),
       {},
       "invalid WAV audio: unsupported WAV format tag: 2"},
      {"extensible 16-bit integers", extensible(1, 16, pcm16({1000, -2000})).bytes(), {s16(1000), s16(-2000)}, ""},
      {"extensible 32-bit floats", extensible(3, 32, float32({0.5f, -0.75f})).bytes(), {0.5f, -0.75f}, ""},
      {"extensible 32-bit integers",
       extensible(1, 32, float32({0.5f})).bytes(),
       {},
       "invalid WAV audio: unsupported WAV sample format: 32-bit integer"},
      {"extensible without its sub-format",
       with(WavFile::pcm({1, 2}), [](WavFile& f) { f.format_tag = 0xFFFE; }).bytes(),
       {},
       "invalid WAV audio: unsupported WAV format tag: 65534"},
      {"32-bit floats cut to whole samples",
       with(floats({}), [](WavFile& f) { f.after_fmt = chunk("data", float32({0.25f}) + "abc"); }).bytes(),
       {0.25f},
       ""},
      {"stereo frames that cancel",
       with(WavFile::pcm({1000, -1000, 1000, -1000}), [](WavFile& f) { f.channels = 2; }).bytes(),
       {0.0f, 0.0f},
       ""},
      {"stereo with a lone last sample",
       with(WavFile::pcm({1000, 3000, 2000}), [](WavFile& f) { f.channels = 2; }).bytes(),
       {s16(2000), s16(2000) / 2.0f},
       ""},
      {"three channels",
       with(WavFile::pcm({300, 600, 900}), [](WavFile& f) { f.channels = 3; }).bytes(),
       {(s16(300) + s16(600) + s16(900)) / 3.0f},
       ""},
      {"zero channels leave the samples",
       with(WavFile::pcm({10, 20}), [](WavFile& f) { f.channels = 0; }).bytes(),
       {s16(10), s16(20)},
       ""},
      {"sample rate of zero",
       with(WavFile::pcm({10, 20}), [](WavFile& f) { f.sample_rate = 0; }).bytes(),
       {},
       "invalid WAV audio: unsupported WAV sample rate: 0"},
      {"absurdly low sample rate",
       with(WavFile::pcm({10, 20}), [](WavFile& f) { f.sample_rate = 1; }).bytes(),
       {},
       "invalid WAV audio: unsupported WAV sample rate: 1"},
      {"empty data with a zero rate is still empty",
       with(WavFile::pcm({}),
            [&](WavFile& f) {
              // Emptiness wins over the bad rate, so a recording without samples is reported as
              // empty whatever its header says.
              f.sample_rate = 0;
              f.after_fmt = list_chunk + chunk("data", "");
            })
           .bytes(),
       {},
       "recording audio is empty"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_wav_samples(c.bytes);
    // An empty error text marks a row that has to succeed, which is why the samples are compared
    // only in this branch.
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
      EXPECT_EQ(*decoded, c.samples) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().display(), c.error) << c.name;
    }
  }
}

TEST(WavDecode, OtherRatesAreResampledWithOneWarning) {
  std::vector<std::int16_t> values;
  // Gives a repeatable pattern between -1000 and 999, which fits in 16 bits.
  for (int i = 0; i < 4800; ++i) values.push_back(static_cast<std::int16_t>((i * 37) % 2000 - 1000));
  std::vector<float> raw;
  for (std::int16_t v : values) raw.push_back(s16(v));

  struct Case {
    std::uint32_t rate;
    std::size_t expected_length;
    bool warns;
  };
  // The expected length is 4800 * 16000 / rate, with a fraction rounded up: at 44100 the quotient
  // is about 1741.5 and the result has 1742 samples. At 16000 nothing is resampled and nothing is
  // logged.
  const Case cases[] = {{48000, 1600, true}, {8000, 9600, true}, {44100, 1742, true}, {16000, 4800, false}};
  for (const Case& c : cases) {
    support::log::testing::ScopedRecordingLogger logs;
    auto decoded = decode_wav_samples(with(WavFile::pcm(values), [&](WavFile& f) { f.sample_rate = c.rate; }).bytes());
    ASSERT_TRUE(decoded) << c.rate << ": " << decoded.error();
    EXPECT_EQ(decoded->size(), c.expected_length) << c.rate;
    // The shared resampler supplies the reference, so this checks that the decoder hands it the
    // right samples and the right rate, not the quality of the filter.
    EXPECT_EQ(*decoded, hesk::core::resample_to_16k(raw, c.rate)) << c.rate;
    auto warnings = logs.sink().events();
    // Counting the lines, rather than looking for one, also catches a warning that is repeated for
    // a single file.
    std::size_t resample_lines = 0;
    for (const auto& event : warnings) {
      if (event.message != "[asr-core] resampling WAV for whisper") continue;
      ++resample_lines;
      EXPECT_EQ(event.level, support::log::Level::Warn);
      EXPECT_EQ(event.target, "asr_core::audio");
      EXPECT_EQ(event.fields, (support::log::Fields{{"sample_rate", std::to_string(c.rate)}, {"expected", "16000"}}));
    }
    EXPECT_EQ(resample_lines, c.warns ? 1u : 0u) << c.rate;
  }
}

TEST(WavDecode, NonFiniteSamplesBecomeZeroAndAreCounted) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  support::log::testing::ScopedRecordingLogger logs;
  // Three of the five samples are not finite. They turn into 0 in place, so the finite ones keep
  // their positions.
  auto decoded = decode_wav_samples(floats({0.5f, nan, -inf, 0.25f, inf}).bytes());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.25f, 0.0f}));
  std::vector<support::log::Fields> counted;
  for (const auto& event : logs.sink().events()) {
    if (event.message != "[asr-core] non-finite WAV samples set to 0") continue;
    EXPECT_EQ(event.level, support::log::Level::Warn);
    EXPECT_EQ(event.target, "asr_core::audio");
    counted.push_back(event.fields);
  }
  // The whole list is compared: one event with the count 3, not three events.
  EXPECT_EQ(counted, (std::vector<support::log::Fields>{{{"count", "3"}}}));

  // The largest finite samples mix down to a finite mean; a clean file logs nothing.
  support::log::testing::ScopedRecordingLogger quiet;
  // In float arithmetic big + big overflows to infinity before it is halved. Expecting big itself
  // therefore rules out a plain float sum, which would also turn finite input into non-finite
  // output.
  const float big = std::numeric_limits<float>::max();
  auto mixed = decode_wav_samples(with(floats({big, big, -big, -big}), [](WavFile& f) { f.channels = 2; }).bytes());
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(*mixed, (std::vector<float>{big, -big}));
  EXPECT_FALSE(quiet.sink().contains(support::log::Level::Warn, "[asr-core] non-finite WAV samples set to 0"));
}

// Holds what the conditioning step depends on. Members are initialised in the order they are
// declared, so deps has to stay last because it is built from the other three. Each test gets its
// own fixture object, so the suppressor count starts afresh.
class ConditionedDecode : public ::testing::Test {
 protected:
  support::Env env = support::Env::hermetic();
  support::ManualClock clock;
  hesk::core::FakeNoiseSuppressorFactory suppressors;
  hesk::core::ConditionDeps deps{env, clock, suppressors};
};

TEST_F(ConditionedDecode, SamplesComeBackConditioned) {
  // One second of a 440 Hz tone riding on a large DC offset: conditioning's high-pass takes the
  // offset away, which the bare decode keeps.
  std::vector<std::int16_t> values;
  for (int i = 0; i < 16000; ++i) {
    // The values stay between 4000 and 12000, well inside 16 bits, so nothing clips and the mean
    // is the offset of 8000.
    values.push_back(static_cast<std::int16_t>(8000 + 4000 * std::sin(2.0 * M_PI * 440.0 * i / 16000.0)));
  }
  const std::string bytes = WavFile::pcm(values).bytes();

  auto raw = decode_wav_samples(bytes);
  auto conditioned = decode_wav_to_16k_mono(bytes, deps);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(conditioned) << conditioned.error();
  ASSERT_EQ(conditioned->size(), 16000u);

  // The first half is left out because a high-pass needs time to settle. The 8000 samples that
  // remain hold 220 whole periods of the tone, so the tone cancels out and the mean shows the
  // offset alone.
  auto mean_of_second_half = [](const std::vector<float>& s) {
    double sum = 0;
    for (std::size_t i = s.size() / 2; i < s.size(); ++i) sum += s[i];
    return sum / static_cast<double>(s.size() - s.size() / 2);
  };
  // The offset is about 0.244 of full scale, far above the 0.01 that the conditioned signal has to
  // stay under.
  EXPECT_NEAR(mean_of_second_half(*raw), 8000.0 / 32768.0, 0.01);
  EXPECT_LT(std::abs(mean_of_second_half(*conditioned)), 0.01);
  EXPECT_EQ(suppressors.states_created(), 1u) << "the noise pass of the conditioning did not run";
}

TEST_F(ConditionedDecode, OneNaNDoesNotSilenceWhatFollows) {
  // Two seconds of a 440 Hz tone in floats with one NaN at 1.0 s: once conditioned, the second
  // after it must still hold the tone.
  std::vector<float> values;
  for (int i = 0; i < 32000; ++i)
    values.push_back(0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16000.0)));
  // A filter that feeds its output back would carry a NaN into every later sample, so it has to be
  // replaced before conditioning starts.
  values[16000] = std::numeric_limits<float>::quiet_NaN();
  auto conditioned = decode_wav_to_16k_mono(floats(values).bytes(), deps);
  ASSERT_TRUE(conditioned) << conditioned.error();
  ASSERT_EQ(conditioned->size(), values.size());
  std::size_t non_finite = 0;
  double energy_after = 0.0;
  for (std::size_t i = 0; i < conditioned->size(); ++i) {
    const float sample = (*conditioned)[i];
    if (!std::isfinite(sample)) {
      // Non-finite samples are counted apart, since adding one would make the energy sum useless.
      ++non_finite;
    } else if (i > 16000) {
      energy_after += static_cast<double>(sample) * sample;
    }
  }
  EXPECT_EQ(non_finite, 0u);
  // Indices 16001 to 31999 are 15999 samples. The untouched tone has a mean square of 0.3 * 0.3 /
  // 2 = 0.045, so the limit leaves room for attenuation but not for silence.
  EXPECT_GT(energy_after / 15999.0, 1e-3);
}

// The shortest input that is not empty has to pass through conditioning without being dropped or
// padded.
TEST_F(ConditionedDecode, OneSampleGivesOneConditionedSample) {
  auto decoded = decode_wav_to_16k_mono(WavFile::pcm({16384}).bytes(), deps);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->size(), 1u);
}

TEST_F(ConditionedDecode, FailuresSkipTheConditioning) {
  auto decoded = decode_wav_to_16k_mono(WavFile::pcm({}).bytes(), deps);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), AsrError::empty_audio());
  // No suppressor state may exist after a failure, which shows that the error returned before
  // conditioning began.
  EXPECT_EQ(suppressors.states_created(), 0u);
}

}  // namespace
}  // namespace asr_core
