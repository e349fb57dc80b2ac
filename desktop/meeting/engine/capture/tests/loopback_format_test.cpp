// Which loopback mix formats the capture takes, and how packets decode.
#include "desktop/meeting/engine/capture/loopback_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/fake/fake_loopback.h"

namespace hesk::meeting {
namespace {

using platform::LoopbackMixFormat;
using platform::fake::FakePacket;

// Works on a copy and changes one header field, giving a description that contradicts itself.
LoopbackMixFormat with_extension_size(LoopbackMixFormat mix, std::uint16_t size) {
  mix.extension_size = size;
  return mix;
}
// Alters only the bytes per frame, so channels and bits per sample no longer fit the container
// size.
LoopbackMixFormat with_block_align(LoopbackMixFormat mix, std::uint16_t block_align) {
  mix.block_align = block_align;
  return mix;
}

// The container of one sample is block_align divided by channels, and the sample format is chosen
// apart from it: 24 valid bits in an 8 byte stereo frame give I24 in 4 byte containers, packed 24
// gives I24 in 3.
TEST(LoopbackFormat, MixFormatsAreDescribedOrRefused) {
  struct Case {
    const char* name;
    LoopbackMixFormat mix;
    std::optional<LoopbackStreamFormat> accepted;
    std::string error;
  };
  using F = WasapiSampleFormat;
  // An extensible header needs 22 extra bytes, so 20 is refused before its sub-format counts. Of
  // the containers, 6 bytes over 4 channels do not divide evenly, 4 over 2 leave 2 bytes for a 4
  // byte float, and 8 over 1 exceed the 4 byte limit. Zero channels are refused with their own
  // text, ahead of that division.
  const std::vector<Case> cases = {
      {"float stereo", platform::float_mix_format(48000, 2), LoopbackStreamFormat{48000, 2, 8, 4, F::F32}, ""},
      {"pcm 16", platform::pcm_mix_format(44100, 2, 16), LoopbackStreamFormat{44100, 2, 4, 2, F::I16}, ""},
      {"24 valid bits in 32", platform::extensible_mix_format(48000, 2, 32, 24, platform::kSubFormatPcm),
       LoopbackStreamFormat{48000, 2, 8, 4, F::I24}, ""},
      {"packed 24", platform::pcm_mix_format(48000, 2, 24), LoopbackStreamFormat{48000, 2, 6, 3, F::I24}, ""},
      {"extensible float", platform::extensible_mix_format(48000, 6, 32, 32, platform::kSubFormatFloat),
       LoopbackStreamFormat{48000, 6, 24, 4, F::F32}, ""},
      {"short extension",
       with_extension_size(platform::extensible_mix_format(48000, 2, 32, 32, platform::kSubFormatFloat), 20),
       std::nullopt, "unsupported system audio mix format tag=65534, bits_per_sample=32"},
      {"pcm 8", platform::pcm_mix_format(48000, 2, 8), std::nullopt, "unsupported system audio PCM bits_per_sample=8"},
      {"other sub-format", platform::extensible_mix_format(48000, 2, 16, 16, "00000092-0000-0010-8000-00aa00389b71"),
       std::nullopt, "unsupported system audio extensible subformat: 00000092-0000-0010-8000-00aa00389b71"},
      {"block align 6 over 4 channels", with_block_align(platform::pcm_mix_format(48000, 4, 16), 6), std::nullopt,
       "invalid system audio sample container: channels=4, block_align=6, sample_format=I16"},
      {"container too small for float", with_block_align(platform::float_mix_format(48000, 2), 4), std::nullopt,
       "invalid system audio sample container: channels=2, block_align=4, sample_format=F32"},
      {"container over 4 bytes", with_block_align(platform::pcm_mix_format(48000, 1, 32), 8), std::nullopt,
       "invalid system audio sample container: channels=1, block_align=8, sample_format=I32"},
      {"no channels", platform::float_mix_format(48000, 0), std::nullopt,
       "invalid system audio mix format: channels=0, sample_rate=48000, block_align=0"},
      {"unknown tag",
       LoopbackMixFormat{.format_tag = 2,
                         .channels = 1,
                         .sample_rate = 8000,
                         .block_align = 1,
                         .bits_per_sample = 4,
                         .sub_format = {}},
       std::nullopt, "unsupported system audio mix format tag=2, bits_per_sample=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto described = describe_loopback_mix_format(c.mix, kSystemAudioMixFormatTexts);
    // An accepted case compares the whole description; a refused one compares the exact text, so
    // changing a message means changing this table.
    if (c.accepted) {
      ASSERT_TRUE(described) << described.error();
      EXPECT_EQ(*described, *c.accepted);
    } else {
      ASSERT_FALSE(described);
      EXPECT_EQ(described.error(), c.error);
    }
  }
}

// The mix must be one that is accepted, since the description is dereferenced for the decode.
std::vector<float> decode(const FakePacket& packet, const LoopbackMixFormat& mix) {
  auto format = describe_loopback_mix_format(mix, kSystemAudioMixFormatTexts);
  EXPECT_TRUE(format);
  // The view only borrows the packet's bytes, so the packet has to outlive the decode. Null data
  // keeps its frame count, which is what the null case depends on.
  const platform::LoopbackPacket view{packet.frames, packet.null_data ? nullptr : packet.bytes.data(), packet.silent};
  return decode_loopback_packet(view, *format);
}

TEST(LoopbackFormat, PacketsDecodeToTheMeanOfTheirChannels) {
  const float inf = std::numeric_limits<float>::infinity();
  // Four stereo frames: 0.5 and -0.25 average to 0.125; NaN counts as 0, so its frame gives 0.25;
  // the two infinities give 0; and a mean of 1.5 is clamped to 1.
  const std::vector<float> f32{0.5f, -0.25f, std::nanf(""), 0.5f, inf, -inf, 1.5f, 1.5f};
  const std::vector<std::int16_t> i16{16384, -16384, -32768, -32768};
  // 0x400000 is half of 2^23, giving 0.5. The second frame adds up to -1, so its mean is -2^-24,
  // which comes out right only if the sign bit is extended and the lowest bit is kept.
  const std::vector<std::int32_t> i24{0x400000, 0x400000, -0x800000, 0x7FFFFF};
  const std::vector<std::int32_t> i32{0x40000000, std::numeric_limits<std::int32_t>::min()};
  struct Case {
    const char* name;
    std::vector<float> out;
    std::vector<float> expected;
  };
  // Both 24 bit layouts expect the same output from the same values. In the 32 bit one the decoder
  // must step 4 bytes per sample; stepping 3 would go wrong from the second sample on. Silent and
  // null packets still give one zero per frame, so the track keeps its length.
  const std::vector<Case> cases = {
      {"float, not finite as 0, clamped",
       decode(platform::fake::f32_packet(f32, 2), platform::float_mix_format(48000, 2)),
       {0.125f, 0.25f, 0.0f, 1.0f}},
      {"i16", decode(platform::fake::i16_packet(i16, 2), platform::pcm_mix_format(48000, 2, 16)), {0.0f, -1.0f}},
      {"packed 24 with sign",
       decode(platform::fake::i24_packet(i24, 2), platform::pcm_mix_format(48000, 2, 24)),
       {0.5f, static_cast<float>((-0x800000 + 0x7FFFFF) * 0x1p-23 / 2)}},
      {"24 in 32 by the container",
       decode(platform::fake::i24_in_32_packet(i24, 2),
              platform::extensible_mix_format(48000, 2, 32, 24, platform::kSubFormatPcm)),
       {0.5f, static_cast<float>((-0x800000 + 0x7FFFFF) * 0x1p-23 / 2)}},
      {"i32", decode(platform::fake::i32_packet(i32, 1), platform::pcm_mix_format(48000, 1, 32)), {0.5f, -1.0f}},
      {"silent flag wins over its bytes",
       decode(platform::fake::silent_packet(3, 8), platform::float_mix_format(48000, 2)),
       {0.0f, 0.0f, 0.0f}},
      {"null data", decode(platform::fake::null_data_packet(2), platform::float_mix_format(48000, 2)), {0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.out.size(), c.expected.size());
    // The tolerance is relative to the value, so the tiny -2^-24 does not pass as zero.
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_FLOAT_EQ(c.out[i], c.expected[i]) << i;
  }
}

}  // namespace
}  // namespace hesk::meeting
