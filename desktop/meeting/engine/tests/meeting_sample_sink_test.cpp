// The sink both captures feed: conversion, resampling, the mute, and what each queue loses.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "desktop/meeting/engine/capture/meeting_sample_sink.h"

namespace hesk::meeting {
namespace {

// Both queues at their real capacities, with the drop counter and mute flag the sink takes by
// reference. Both receivers are kept here, so a queue stays open until a test gives its receiver
// away.
struct SinkQueues {
  support::Channel<CaptureChunk> writer = support::bounded_channel<CaptureChunk>(kTrackWriterChannelCapacity);
  support::Channel<LiveAudioChunk> live = support::bounded_channel<LiveAudioChunk>(kLiveAudioChannelCapacity);
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> muted{false};

  // Without a live transcript the sink gets a null sender, not a closed queue.
  void push(std::vector<float> samples, std::uint32_t rate, bool with_live = true,
            MeetingSource source = MeetingSource::mic) {
    push_meeting_samples(std::move(samples), rate, muted, writer.sender, dropped, with_live ? &live.sender : nullptr,
                         source);
  }
};

// Input is limited to -1..1, then positive values are scaled by 32767 and negative ones by 32768,
// and the fraction is cut towards zero. So 0.5 gives 16383.5 and then 16383, -0.5 gives exactly
// -16384, and -0.0001 gives -3.28 and then -3. Not-a-number becomes silence.
TEST(MeetingSampleSink, SamplesAreLimitedScaledAndTruncated) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const std::vector<Case> cases = {
      {1.5f, 32767},   {-1.5f, -32768}, {1.0f, 32767},      {-1.0f, -32768}, {0.5f, 16383},
      {-0.5f, -16384}, {0.0f, 0},       {std::nanf(""), 0}, {-0.0001f, -3},  {0.0001f, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_sample_to_i16(c.in), c.out) << c.in;

  // The same through the sink, as one 16 kHz chunk that passes unresampled.
  SinkQueues queues;
  std::vector<float> chunk;
  std::vector<std::int16_t> expected;
  for (const Case& c : cases) {
    chunk.push_back(c.in);
    expected.push_back(c.out);
  }
  queues.push(chunk, 16000);
  auto written = queues.writer.receiver.try_recv();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, expected);
}

// The output length is samples * 16000 / rate: 480 at 48000 and 441 at 44100 both give 160. One
// sample at 48000 would be a third of a sample, and still yields one.
TEST(MeetingSampleSink, ChunksAreResampledToSixteenKilohertz) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::size_t out;
  };
  for (const Case& c : std::vector<Case>{{480, 48000, 160}, {441, 44100, 160}, {160, 16000, 160}, {1, 48000, 1}}) {
    SinkQueues queues;
    std::vector<float> chunk(c.samples);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 100) / 100.0f;
    queues.push(chunk, c.rate);
    auto written = queues.writer.receiver.try_recv();
    ASSERT_TRUE(written) << c.rate;
    EXPECT_EQ(written->size(), c.out) << c.samples << " at " << c.rate;
    // Only at 16 kHz do samples pass through one to one, so only there can the values be compared
    // and not just the length.
    if (c.rate == 16000) {
      for (std::size_t i = 0; i < chunk.size(); ++i) EXPECT_EQ((*written)[i], meeting_sample_to_i16(chunk[i]));
    }
  }
}

TEST(MeetingSampleSink, MutedOrEmptyChunksChangeNothing) {
  SinkQueues queues;
  queues.muted = true;
  queues.push(std::vector<float>(480, 0.5f), 48000);
  // The mute is lifted first, so that the next chunk is ignored for being empty and not for being
  // muted.
  queues.muted = false;
  queues.push({}, 48000);
  EXPECT_EQ(queues.writer.receiver.queued(), 0u);
  EXPECT_EQ(queues.live.receiver.queued(), 0u);
  // Muted audio is left out on purpose and must not be counted as lost.
  EXPECT_EQ(queues.dropped, 0u);
}

TEST(MeetingSampleSink, AFullWriterQueueCountsOneDropWhileTheLiveCopyArrives) {
  SinkQueues queues;
  // Fills the writer's queue to its last place without losing anything; the next push is the first
  // that finds no room.
  for (std::size_t i = 0; i < kTrackWriterChannelCapacity; ++i) queues.push(std::vector<float>(160, 0.25f), 16000);
  EXPECT_EQ(queues.dropped, 0u);
  // The other source and sign make this chunk recognisable at the end of the live queue: -0.25 *
  // 32768 = -8192.
  queues.push(std::vector<float>(160, -0.25f), 16000, true, MeetingSource::system);
  EXPECT_EQ(queues.dropped, 1u);
  EXPECT_EQ(queues.writer.receiver.queued(), kTrackWriterChannelCapacity);
  // This also needs the live queue's capacity to be larger than the writer's, which matters when
  // either constant is changed.
  EXPECT_EQ(queues.live.receiver.queued(), kTrackWriterChannelCapacity + 1);
  LiveAudioChunk last;
  while (auto chunk = queues.live.receiver.try_recv()) last = std::move(*chunk);
  EXPECT_EQ(last.source, MeetingSource::system);
  EXPECT_EQ(last.samples, std::vector<std::int16_t>(160, -8192));
}

TEST(MeetingSampleSink, AClosedWriterCountsEveryChunk) {
  SinkQueues queues;
  { auto gone = std::move(queues.writer.receiver); }
  // The receiver was moved into a scope that has ended, so the queue is closed and every push
  // fails, each counting one drop per chunk and not per sample.
  for (int i = 0; i < 3; ++i) queues.push(std::vector<float>(480, 0.1f), 48000);
  EXPECT_EQ(queues.dropped, 3u);
  EXPECT_EQ(queues.live.receiver.queued(), 3u) << "the live copy does not depend on the writer";
}

TEST(MeetingSampleSink, ALostLiveCopyIsNotCounted) {
  SinkQueues queues;
  { auto gone = std::move(queues.live.receiver); }
  queues.push(std::vector<float>(160, 0.1f), 16000);
  // The counter speaks for the recorded track alone; the live transcript may miss audio without
  // the recording being incomplete.
  EXPECT_EQ(queues.dropped, 0u);
  EXPECT_EQ(queues.writer.receiver.queued(), 1u);
}

TEST(MeetingSampleSink, WithoutALiveTranscriptOnlyTheWriterIsOffered) {
  SinkQueues queues;
  queues.push(std::vector<float>(480, 0.1f), 48000, false);
  EXPECT_EQ(queues.writer.receiver.queued(), 1u);
  EXPECT_EQ(queues.live.receiver.queued(), 0u);
  EXPECT_EQ(queues.dropped, 0u);
}

TEST(MeetingSampleSink, AChunkThatCannotBeResampledIsCountedAsLost) {
  SinkQueues queues;
  // A rate of 0 gives no usable ratio, so the chunk is lost before either queue is offered it.
  // Unlike with a full writer queue, the live copy is missing too.
  queues.push(std::vector<float>(160, 0.1f), 0);
  EXPECT_EQ(queues.dropped, 1u);
  EXPECT_EQ(queues.writer.receiver.queued(), 0u);
  EXPECT_EQ(queues.live.receiver.queued(), 0u);
}

}  // namespace
}  // namespace hesk::meeting
