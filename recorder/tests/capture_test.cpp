/*
 * Checks how device blocks turn into mono float samples and a meter level, and how a sink spreads
 * one block over the take's buffer, the chunk channel and the level channel. The pure functions
 * run through tables of cases; the sink tests share a fixture with a real buffer and bounded
 * channels, push blocks from the test itself and then read all three outputs. Behind the sink
 * tests stands one rule: the buffer is the take. A full or closed channel may lose a block, but
 * the buffer goes on until its own limit.
 */
#include "recorder/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace hesk::recorder {
namespace {

// The largest positive integer sample after conversion. Integers are scaled by 32768, so 32767
// stays just below 1 while -32768 gives exactly -1; unsigned samples are centred on 32768 first.
constexpr float kFullScale = 32767.0f / 32768.0f;

TEST(FoldToMono, ConvertsEachFormat) {
  struct Case {
    const char* name;
    std::vector<float> got;
    std::vector<float> expected;
  };
  const std::vector<float> f32_stereo{0.5f, 0.3f, -1.0f, 1.0f};
  const std::vector<std::int16_t> i16_stereo{16384, -16384, 32767, 32767, -32768, -32768};
  const std::vector<std::int16_t> i16_mono{16384, -32768, 32767};
  const std::vector<std::uint16_t> u16_mono{32768, 0, 65535};
  const std::vector<std::uint16_t> u16_stereo{65535, 65535, 0, 32768};
  // Five samples in two channels: (0.1 + 0.3) / 2 = 0.2 and (0.5 + 0.7) / 2 = 0.6. The lone 0.9 is
  // no whole frame and is dropped.
  const std::vector<float> f32_stereo_odd{0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
  const std::vector<float> f32_four{0.25f, 0.5f, 0.75f, 1.0f, 0.0f, 0.0f, 0.0f, 0.5f};
  const Case cases[] = {
      {"F32 stereo frames are averaged", fold_to_mono(f32_stereo, 2), {(0.5f + 0.3f) / 2.0f, 0.0f}},
      {"F32 mono is copied", fold_to_mono(f32_stereo, 1), f32_stereo},
      {"zero channels count as mono", fold_to_mono(f32_stereo, 0), f32_stereo},
      {"I16 stereo", fold_to_mono(i16_stereo, 2), {0.0f, kFullScale, -1.0f}},
      {"I16 mono", fold_to_mono(i16_mono, 1), {0.5f, -1.0f, kFullScale}},
      {"U16 mono", fold_to_mono(u16_mono, 1), {0.0f, -1.0f, kFullScale}},
      {"U16 stereo", fold_to_mono(u16_stereo, 2), {kFullScale, -0.5f}},
      {"a stereo block of 5 samples gives 2", fold_to_mono(f32_stereo_odd, 2), {0.2f, 0.6f}},
      {"four channels", fold_to_mono(f32_four, 4), {0.625f, 0.125f}},
      {"an empty block", fold_to_mono(std::vector<float>{}, 2), {}},
  };
  for (const Case& c : cases) {
    // Fatal, because the loop below indexes the expected values by the length of the result.
    ASSERT_EQ(c.got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.got.size(); ++i)
      EXPECT_FLOAT_EQ(c.got[i], c.expected[i]) << c.name << " [" << i << "]";
  }
}

TEST(BlockLevel, IsTheRmsTimesNineClamped) {
  struct Case {
    const char* name;
    std::vector<float> block;
    float level;
  };
  // A constant 0.05 has an RMS of 0.05, and 0.05 × 9 = 0.45; the loud block has 0.5, so 4.5 is cut
  // to 1.
  const Case cases[] = {
      {"constant 0.05", std::vector<float>(480, 0.05f), 0.45f},
      {"rms of exactly a ninth", std::vector<float>(480, 1.0f / 9.0f), 1.0f},
      {"loud", {0.5f, -0.5f, 0.5f, -0.5f}, 1.0f},
      {"silence", std::vector<float>(480, 0.0f), 0.0f},
      {"alternating signs", {0.1f, -0.1f}, 0.9f},
      {"NaN reads as silence", {std::nanf("")}, 0.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(block_level(c.block), c.level, 1e-6f) << c.name;
}

// A sink with its own buffer and channels, as the capture thread builds it.
class SinkTest : public ::testing::Test {
 protected:
  // The limit of 1000 samples lies above what the other tests push, so only the limit test, which
  // lowers it, reaches it.
  SinkTest() {
    sink.channels = 2;
    sink.max_samples = 1000;
    sink.buffer = make_sample_buffer();
    sink.chunks = chunk_channel.sender;
    sink.levels = level_channel.sender;
    sink.console = console;
  }
  std::vector<float> buffered() { return sink.buffer->lock()->samples; }

  support::Channel<Chunk> chunk_channel = support::bounded_channel<Chunk>(kChunkChannelCapacity);
  support::Channel<float> level_channel = support::bounded_channel<float>(kLevelChannelCapacity);
  std::shared_ptr<RecordingConsole> console = std::make_shared<RecordingConsole>();
  CaptureSink sink;
};

TEST_F(SinkTest, ABlockReachesBufferChunkAndLevel) {
  // 16384 / 32768 = 0.5 in both channels of the first frame and -0.5 in the second; the fifth
  // sample has no partner and must reach none of the outputs.
  const std::vector<std::int16_t> block{16384, 16384, -16384, -16384, 7};
  on_input_data<std::int16_t>(block, sink);

  EXPECT_EQ(buffered(), (std::vector<float>{0.5f, -0.5f}));
  auto chunk = chunk_channel.receiver.try_recv();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(*chunk, (std::vector<float>{0.5f, -0.5f}));
  auto level = level_channel.receiver.try_recv();
  ASSERT_TRUE(level.has_value());
  EXPECT_FLOAT_EQ(*level, 1.0f);
}

TEST_F(SinkTest, AnEmptyBlockChangesNothing) {
  // One sample of a stereo stream folds to nothing.
  on_input_data<float>(std::vector<float>{0.5f}, sink);
  // Goes past the folding, so an empty block is covered at both entry points.
  push_captured_chunk({}, sink);
  EXPECT_TRUE(buffered().empty());
  EXPECT_EQ(chunk_channel.receiver.queued(), 0u);
  EXPECT_EQ(level_channel.receiver.queued(), 0u);
}

TEST_F(SinkTest, FullOrClosedChannelsNeverCostTheBufferASample) {
  sink.channels = 1;
  // Nobody receives, so both channels fill up on the way. Each sample carries its own index, which
  // makes a lost, repeated or reordered one visible below.
  for (int i = 0; i < 300; ++i) push_captured_chunk({static_cast<float>(i)}, sink);
  EXPECT_EQ(chunk_channel.receiver.queued(), kChunkChannelCapacity);
  EXPECT_EQ(level_channel.receiver.queued(), kLevelChannelCapacity);
  chunk_channel.receiver.close();
  level_channel.receiver.close();
  push_captured_chunk({300.0f}, sink);

  const std::vector<float> samples = buffered();
  ASSERT_EQ(samples.size(), 301u);
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], static_cast<float>(i));
  EXPECT_TRUE(console->err_lines().empty());
}

TEST_F(SinkTest, TheBufferStopsAtItsLimitAndSaysSoOnce) {
  sink.channels = 1;
  sink.max_samples = 5;
  push_captured_chunk({1, 2, 3}, sink);
  // Three samples are in and the limit is five: 4 and 5 are kept, 6 and 7 are not. The next block
  // finds the buffer full and must not log again.
  push_captured_chunk({4, 5, 6, 7}, sink);
  push_captured_chunk({8}, sink);

  EXPECT_EQ(buffered(), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(console->err_lines(),
            std::vector<std::string>{"[rec] take reached 1800 s; later audio is not kept in the recording\n"});
  // The recovery tap and the meter still see everything.
  EXPECT_EQ(chunk_channel.receiver.queued(), 3u);
  EXPECT_EQ(level_channel.receiver.queued(), 3u);
}

TEST_F(SinkTest, APoisonedBufferIsUsedAsItIs) {
  sink.channels = 1;
  push_captured_chunk({1.0f}, sink);
  try {
    // The exception destroys this guard while unwinding, and that is what poisons the buffer.
    auto guard = sink.buffer->lock();
    throw std::runtime_error("panic while holding the buffer");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(sink.buffer->is_poisoned());
  push_captured_chunk({2.0f}, sink);

  EXPECT_EQ(buffered(), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(console->err_lines(), std::vector<std::string>{"[rec] recovered poisoned audio buffer lock in callback\n"});
}

}  // namespace
}  // namespace hesk::recorder
