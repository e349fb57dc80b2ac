/*
 * Checks the scripted loopback stack from host to packet reader. Several tests open a stream
 * through one helper that goes through the steps in the order the interface asks for, then script
 * packets on the host and take them through the reader. The host is where the tests see the shared
 * state: the recorded events, the packets released and the clients alive. A packet counts as
 * released only when it is handed back with the frame count it was taken with.
 */
#include "platform/audio/fake/fake_loopback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace hesk::platform::fake {
namespace {

// Keeps a client together with its reader. Members are destroyed in reverse order, so the reader
// goes before the client, as the client's destructor requires; swapping the two fields would break
// that.
struct Opened {
  std::unique_ptr<LoopbackClient> client;
  std::unique_ptr<LoopbackPackets> packets;
};

// Goes through the opening steps and leaves the stream running. Without an endpoint or a client it
// returns early with null members, so callers assert on packets before using them. The endpoint is
// local and gone on return, which means the client has to work without it.
Opened open_started(FakeLoopbackHost& host) {
  Opened opened;
  auto endpoint = host.default_playback_endpoint();
  EXPECT_TRUE(endpoint) << endpoint.error();
  if (!endpoint) return opened;
  auto client = (*endpoint)->activate();
  EXPECT_TRUE(client) << client.error();
  if (!client) return opened;
  opened.client = std::move(*client);
  EXPECT_TRUE(opened.client->initialize(1000));
  auto packets = opened.client->capture_client();
  EXPECT_TRUE(packets) << packets.error();
  if (packets) opened.packets = std::move(*packets);
  EXPECT_TRUE(opened.client->start());
  return opened;
}

// A packet carries no byte length, so the caller gives the count; data must not be null.
std::vector<std::uint8_t> bytes_of(const LoopbackPacket& packet, std::size_t count) {
  return {packet.data, packet.data + count};
}

TEST(FakeLoopback, ReportsTheScriptedMixFormatUnchangedValidOrNot) {
  LoopbackMixFormat short_extension = extensible_mix_format(48000, 2, 32, 24, kSubFormatPcm);
  // Shorter than the 22 bytes a full extension takes.
  short_extension.extension_size = 20;
  LoopbackMixFormat no_channels = float_mix_format(48000, 0);
  LoopbackMixFormat odd_align = pcm_mix_format(44100, 4, 16);
  // Four channels of 16 bits would take 8 bytes a frame, so 6 contradicts the other fields.
  odd_align.block_align = 6;
  const LoopbackMixFormat formats[] = {
      float_mix_format(48000, 2),
      pcm_mix_format(44100, 2, 16),
      pcm_mix_format(48000, 2, 24),
      extensible_mix_format(48000, 2, 32, 24, kSubFormatPcm),
      pcm_mix_format(48000, 1, 8),
      short_extension,
      no_channels,
      odd_align,
  };
  for (const LoopbackMixFormat& format : formats) {
    FakeLoopbackHost host(format);
    auto endpoint = host.default_playback_endpoint();
    ASSERT_TRUE(endpoint);
    auto client = (*endpoint)->activate();
    ASSERT_TRUE(client);
    auto reported = (*client)->mix_format();
    ASSERT_TRUE(reported) << reported.error();
    EXPECT_EQ(*reported, format) << "tag " << format.format_tag << " bits " << format.bits_per_sample;
  }
}

TEST(FakeLoopback, MixFormatBuildersFillEveryField) {
  const LoopbackMixFormat pcm = pcm_mix_format(44100, 2, 16);
  EXPECT_EQ(pcm.format_tag, kFormatTagPcm);
  EXPECT_EQ(pcm.block_align, 4);
  EXPECT_EQ(pcm.extension_size, 0);
  EXPECT_TRUE(pcm.sub_format.empty());
  EXPECT_EQ(pcm_mix_format(48000, 6, 24).block_align, 18);
  const LoopbackMixFormat wide = extensible_mix_format(48000, 2, 32, 24, kSubFormatPcm);
  EXPECT_EQ(wide.format_tag, kFormatTagExtensible);
  EXPECT_EQ(wide.block_align, 8);
  EXPECT_EQ(wide.bits_per_sample, 32);
  EXPECT_EQ(wide.valid_bits_per_sample, 24);
  EXPECT_EQ(wide.extension_size, kExtensibleExtensionSize);
  EXPECT_EQ(wide.sub_format, kSubFormatPcm);
  EXPECT_EQ(float_mix_format(48000, 1).format_tag, kFormatTagFloat);
}

TEST(FakeLoopback, PlaysEachEncodingByteForByte) {
  const std::vector<float> floats = {0.5f, -1.0f};
  const std::vector<std::int16_t> shorts = {1, -2};
  const std::vector<std::int32_t> packed = {0x123456, -2};
  const std::vector<std::int32_t> words = {0x01020304, -1};
  const std::vector<std::int32_t> wide = {0x123456, -1};
  struct Case {
    std::string name;
    FakePacket packet;
    std::vector<std::uint8_t> bytes;
  };
  // Samples are little-endian: 0.5f is 0x3f000000 and comes out as 00 00 00 3f. The packed form
  // drops the top byte of each 32-bit value, so 0x123456 becomes 56 34 12, while the 24-in-32 form
  // puts the value in the upper three bytes over a zero low byte, giving 00 56 34 12. Negative
  // values show that the sign survives: -2 packs to fe ff ff.
  const Case cases[] = {
      {"f32", f32_packet(floats, 2), {0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x80, 0xbf}},
      {"i16", i16_packet(shorts, 1), {0x01, 0x00, 0xfe, 0xff}},
      {"packed i24", i24_packet(packed, 2), {0x56, 0x34, 0x12, 0xfe, 0xff, 0xff}},
      {"i32", i32_packet(words, 1), {0x04, 0x03, 0x02, 0x01, 0xff, 0xff, 0xff, 0xff}},
      {"i24 in 32", i24_in_32_packet(wide, 2), {0x00, 0x56, 0x34, 0x12, 0x00, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    FakeLoopbackHost host;
    Opened opened = open_started(host);
    ASSERT_TRUE(opened.packets);
    host.script_packets({c.packet});
    auto size = opened.packets->next_packet_size();
    ASSERT_TRUE(size);
    // The second builder argument is the channel count: two floats in stereo are one frame, two
    // mono shorts are two.
    EXPECT_EQ(*size, c.packet.frames) << c.name;
    auto packet = opened.packets->get_buffer();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->frames, c.packet.frames) << c.name;
    EXPECT_FALSE(packet->silent) << c.name;
    ASSERT_NE(packet->data, nullptr) << c.name;
    EXPECT_EQ(bytes_of(*packet, c.bytes.size()), c.bytes) << c.name;
    EXPECT_TRUE(opened.packets->release_buffer(packet->frames)) << c.name;
  }
}

TEST(FakeLoopback, SilentAndNullDataPacketsKeepTheirFrameCount) {
  FakeLoopbackHost host(pcm_mix_format(48000, 2, 16));
  Opened opened = open_started(host);
  ASSERT_TRUE(opened.packets);
  host.script_packets({silent_packet(480, 4), null_data_packet(240)});

  auto silent = opened.packets->get_buffer();
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->frames, 480u);
  EXPECT_TRUE(silent->silent);
  ASSERT_NE(silent->data, nullptr);
  EXPECT_NE(silent->data[0], 0) << "silent packets carry loud bytes, so a reader must honour the flag";
  ASSERT_TRUE(opened.packets->release_buffer(480));

  auto null_data = opened.packets->get_buffer();
  ASSERT_TRUE(null_data);
  EXPECT_EQ(null_data->frames, 240u);
  // The flag stays false although there is no data, so a reader has to test both the flag and the
  // pointer.
  EXPECT_FALSE(null_data->silent);
  EXPECT_EQ(null_data->data, nullptr);
  ASSERT_TRUE(opened.packets->release_buffer(240));
  EXPECT_EQ(host.packets_released(), 2u);
}

TEST(FakeLoopback, EveryCallFailsWithTheScriptedText) {
  const LoopbackCall calls[] = {
      LoopbackCall::Endpoint,      LoopbackCall::Activate,      LoopbackCall::MixFormat, LoopbackCall::Initialize,
      LoopbackCall::CaptureClient, LoopbackCall::Start,         LoopbackCall::Stop,      LoopbackCall::NextPacketSize,
      LoopbackCall::GetBuffer,     LoopbackCall::ReleaseBuffer,
  };
  // Each round scripts one failing call and walks all ten in order; the first error seen must be
  // the scripted one. If no step failed, seen would stay empty and the comparison would fail.
  for (LoopbackCall call : calls) {
    const std::string text = "scripted failure " + std::to_string(static_cast<int>(call));
    FakeLoopbackHost host;
    host.script_packets({f32_packet(std::vector<float>{0.1f, 0.2f}, 2)});
    host.fail(call, text);
    std::optional<std::string> seen;
    // Generic, because the steps return results of different types; only the first error is kept.
    auto note = [&](const auto& result) {
      if (!result && !seen) seen = result.error();
      return result.has_value();
    };
    // Called on the spot so that a return ends the walk but still reaches the check after it. The
    // reader is declared after the client and so destroyed before it.
    [&] {
      auto endpoint = host.default_playback_endpoint();
      if (!note(endpoint)) return;
      auto client = (*endpoint)->activate();
      if (!note(client)) return;
      if (!note((*client)->mix_format())) return;
      if (!note((*client)->initialize(1000))) return;
      auto packets = (*client)->capture_client();
      if (!note(packets)) return;
      if (!note((*client)->start())) return;
      if (!note((*packets)->next_packet_size())) return;
      auto packet = (*packets)->get_buffer();
      if (!note(packet)) return;
      if (!note((*packets)->release_buffer(packet->frames))) return;
      note((*client)->stop());
    }();
    EXPECT_EQ(seen, text) << "call " << static_cast<int>(call);
  }
}

TEST(FakeLoopback, PacketsArePendingOnlyWhileStarted) {
  FakeLoopbackHost host;
  Opened opened = open_started(host);
  ASSERT_TRUE(opened.packets);
  ASSERT_TRUE(opened.client->stop());
  host.script_packets({f32_packet(std::vector<float>{0.1f, 0.2f}, 2)});
  EXPECT_EQ(opened.packets->next_packet_size(), 0u);
  // Taking with nothing pending succeeds with an empty packet, which is handed back with 0 frames.
  auto empty = opened.packets->get_buffer();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->frames, 0u);
  EXPECT_TRUE(opened.packets->release_buffer(0));

  ASSERT_TRUE(opened.client->start());
  EXPECT_TRUE(host.started());
  EXPECT_EQ(opened.packets->next_packet_size(), 1u);
  // next_packet_size was asked twice but is not among the recorded events.
  EXPECT_EQ(host.events(), (std::vector<std::string>{"endpoint", "activate", "initialize 1000ms", "capture_client",
                                                     "start", "stop", "get_buffer 0", "release 0", "start"}));
}

TEST(FakeLoopback, ReleasingAnotherFrameCountThanTakenFails) {
  FakeLoopbackHost host;
  Opened opened = open_started(host);
  ASSERT_TRUE(opened.packets);
  host.script_packets({f32_packet(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 2)});
  auto packet = opened.packets->get_buffer();
  ASSERT_TRUE(packet);
  auto wrong = opened.packets->release_buffer(1);
  ASSERT_FALSE(wrong);
  // Four stereo samples make 2 frames.
  EXPECT_EQ(wrong.error(), "released 1 frames of a packet of 2");
  EXPECT_EQ(host.packets_released(), 0u);
}

TEST(FakeLoopback, ClientsAreCountedAndCaptureNeedsInitialising) {
  FakeLoopbackHost host;
  auto endpoint = host.default_playback_endpoint();
  ASSERT_TRUE(endpoint);
  auto first = (*endpoint)->activate();
  auto second = (*endpoint)->activate();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(host.live_clients(), 2);
  // The second client was never initialised, so it gives no reader and does not start.
  EXPECT_FALSE((*second)->capture_client());
  EXPECT_FALSE((*second)->start());
  first->reset();
  EXPECT_EQ(host.live_clients(), 1);
}

}  // namespace
}  // namespace hesk::platform::fake
