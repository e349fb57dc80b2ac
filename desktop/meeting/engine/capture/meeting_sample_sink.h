#pragma once
// Where both captures hand every chunk they record: converted to the track format (16 kHz,
// 16-bit), copied to the live transcript when one runs, and queued for the track's writer
// thread. It runs on the capture threads and never waits: a chunk the writer's queue cannot take
// at once is dropped and counted, so a slow disk costs audio, never capture.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "support/runtime/channel.h"

namespace hesk::meeting {

// One chunk for a track's writer: 16 kHz mono samples.
using CaptureChunk = std::vector<std::int16_t>;

// Chunks a track's writer queue holds: 5.12 s of 10 ms chunks before a stalled writer loses
// audio.
inline constexpr std::size_t kTrackWriterChannelCapacity = 512;
// Chunks of both tracks waiting for the live transcript.
inline constexpr std::size_t kLiveAudioChannelCapacity = 4096;

// A float sample in [-1, 1] as a 16-bit one: limited to [-1, 1], scaled by 32767 (not negative)
// or 32768 (negative), truncated towards zero; not a number gives 0.
std::int16_t meeting_sample_to_i16(float sample);

// `samples` (mono, at `rate` Hz) to the track: nothing at all while `skip` is set or for an
// empty chunk; otherwise resampled to 16 kHz, converted, offered first to `live` (when given;
// a refusal loses the copy silently), then to `writer`, whose refusal (full or closed) adds 1 to
// `dropped`. A chunk that cannot be resampled is lost the same way and counted.
void push_meeting_samples(std::vector<float> samples, std::uint32_t rate, const std::atomic<bool>& skip,
                          support::Sender<CaptureChunk>& writer, std::atomic<std::uint64_t>& dropped,
                          support::Sender<LiveAudioChunk>* live, MeetingSource source);

}  // namespace hesk::meeting
