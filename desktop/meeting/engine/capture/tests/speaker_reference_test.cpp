// The echo gate's speaker reference over the fake loopback layer: one thread at most, the
// bounded buffer, stopping, refusals and a failing loop, as the meeting-mode
// status reports them.
#include "desktop/meeting/engine/capture/speaker_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "desktop/meeting/engine/capture/system_audio_capture.h"
#include "desktop/shell/events/voice_events.h"
#include "platform/audio/fake/fake_loopback.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

using platform::fake::FakeLoopbackHost;
using platform::fake::LoopbackCall;

// The fake host and the clock are shared pointers, so a test scripts and advances the same objects
// the reference's thread is using. Tests declare the rig before the reference, so the rig is
// destroyed after it.
struct ReferenceRig {
  shell::MeetingModeState mode;
  std::shared_ptr<FakeLoopbackHost> fake = std::make_shared<FakeLoopbackHost>(platform::float_mix_format(16000, 1));
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();

  shell::MeetingSttStatus status() const { return shell::meeting_stt_status(mode); }
  // Counts from the host's event log, not from its live clients, so an opening still counts after
  // its client has gone.
  std::size_t activations() const {
    const auto events = fake->events();
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), "activate"));
  }
};

// One flag covers both the gate and the reference, since they are expected to rise and fall
// together. Local speech is expected to be off every time, so a test that raises it before calling
// this proves that something cleared it.
void expect_gate(const shell::MeetingSttStatus& status, bool on, const std::string& reason) {
  EXPECT_EQ(status.echo_gate_active, on);
  EXPECT_EQ(status.speaker_reference_available, on);
  EXPECT_FALSE(status.local_speech_active);
  EXPECT_EQ(status.last_gate_reason, reason);
}

TEST(SpeakerReference, SecondStartKeepsTheRunningThreadAndStopEndsIt) {
  ReferenceRig rig;
  SpeakerReference reference(rig.mode.echo_gate, rig.fake, rig.clock);
  expect_gate(rig.status(), false, "not_started");
  ASSERT_TRUE(start_speaker_reference(reference));
  expect_gate(rig.status(), true, "speaker_reference_ready");
  // The second start also succeeds but opens nothing: the activation count stays at 1.
  ASSERT_TRUE(start_speaker_reference(reference));
  EXPECT_EQ(rig.activations(), 1u);
  EXPECT_TRUE(rig.fake->started());

  // Waits until the thread is parked on the clock. The clock is not advanced afterwards, so the
  // stop has to end that wait by itself for the join to return.
  ASSERT_TRUE(rig.clock->wait_for_waiters(1, std::chrono::seconds(10)));
  stop_speaker_reference(reference);
  // The thread has been joined: its stream is stopped and its client gone.
  EXPECT_FALSE(rig.fake->started());
  EXPECT_EQ(rig.fake->live_clients(), 0);
  expect_gate(rig.status(), false, "stopped");
}

TEST(SpeakerReference, BufferKeepsTheNewestTwoSeconds) {
  ReferenceRig rig;
  // 5 seconds at 16 kHz in 10 ms packets; every packet's samples carry its number.
  std::vector<platform::fake::FakePacket> packets;
  // 500 packets of 160 samples are 80000 samples, but the buffer holds two seconds, 32000, which
  // is 200 packets. Packets 0 to 299 are pushed out, so the oldest sample left is 0.300 and the
  // newest is 0.499.
  for (int i = 0; i < 500; ++i) {
    const std::vector<float> samples(160, static_cast<float>(i) / 1000.0f);
    packets.push_back(platform::fake::f32_packet(samples, 1));
  }
  rig.fake->script_packets(packets);
  SpeakerReference reference(rig.mode.echo_gate, rig.fake, rig.clock);
  ASSERT_TRUE(start_speaker_reference(reference));
  // A waiter on the clock means the thread has drained the script and is pausing; samples read
  // earlier could come from a half-filled buffer.
  ASSERT_TRUE(rig.clock->wait_for_waiters(1, std::chrono::seconds(10)));
  const std::vector<float> samples = reference.samples();
  ASSERT_EQ(samples.size(), kSpeakerReferenceMaxSamples);
  EXPECT_FLOAT_EQ(samples.front(), 300.0f / 1000.0f);
  EXPECT_FLOAT_EQ(samples.back(), 499.0f / 1000.0f);
  stop_speaker_reference(reference);
  EXPECT_TRUE(reference.samples().empty());
}

TEST(SpeakerReference, StopWithoutAThreadStillClearsEverything) {
  ReferenceRig rig;
  SpeakerReference reference(rig.mode.echo_gate, rig.fake, rig.clock);
  // The flags are raised by hand because no thread is ever started here; the calls below must
  // lower them without one.
  rig.mode.echo_gate->echo_gate_active.store(true);
  rig.mode.echo_gate->speaker_reference_available.store(true);
  rig.mode.echo_gate->local_speech_active.store(true);
  set_speaker_reference_status(reference, "meeting mode muted");
  expect_gate(rig.status(), false, "meeting mode muted");
  // Raised again so that the stop has something of its own to clear after the status call has
  // already cleared all three flags.
  rig.mode.echo_gate->local_speech_active.store(true);
  stop_speaker_reference(reference);
  expect_gate(rig.status(), false, "stopped");
  EXPECT_EQ(rig.activations(), 0u);
}

TEST(SpeakerReference, OpeningRefusalsFailTheStartInTheirOwnWords) {
  struct Case {
    const char* name;
    std::function<void(FakeLoopbackHost&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"8-bit pcm", [](FakeLoopbackHost& fake) { fake.set_mix_format(platform::pcm_mix_format(48000, 2, 8)); },
       "speaker reference open failed: unsupported speaker-reference PCM bits_per_sample=8"},
      {"container",
       [](FakeLoopbackHost& fake) {
         auto mix = platform::pcm_mix_format(48000, 4, 16);
         // Four channels of 16 bits need 8 bytes a frame, so 6 cannot hold them, and the refusal
         // names the figures that disagree.
         mix.block_align = 6;
         fake.set_mix_format(mix);
       },
       "speaker reference open failed: invalid speaker-reference sample container: channels=4, "
       "block_align=6, sample_format=I16"},
      {"no output", [](FakeLoopbackHost& fake) { fake.fail(LoopbackCall::Endpoint, "no sink"); },
       "speaker reference open failed: default output device lookup failed: no sink"},
      {"start", [](FakeLoopbackHost& fake) { fake.fail(LoopbackCall::Start, "suspended"); },
       "failed to start speaker reference: suspended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceRig rig;
    c.script(*rig.fake);
    SpeakerReference reference(rig.mode.echo_gate, rig.fake, rig.clock);
    auto started = start_speaker_reference(reference);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    // The reason stays at "starting": a refused opening is told through the returned error, not
    // through the status.
    expect_gate(rig.status(), false, "starting");
    EXPECT_EQ(rig.fake->live_clients(), 0);
  }
}

TEST(SpeakerReference, LoopFailureBecomesTheStatus) {
  ReferenceRig rig;
  SpeakerReference reference(rig.mode.echo_gate, rig.fake, rig.clock);
  ASSERT_TRUE(start_speaker_reference(reference));
  ASSERT_TRUE(rig.clock->wait_for_waiters(1, std::chrono::seconds(10)));
  // Set while the thread pauses after a good first poll, so the failure strikes a running loop and
  // not the opening. Advancing by one pause then brings on the poll that meets it.
  rig.fake->fail(LoopbackCall::NextPacketSize, "server gone");
  rig.clock->advance(kLoopbackPollPause);
  // A guard only: the thread ends at once once its poll fails.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rig.fake->live_clients() != 0 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  ASSERT_EQ(rig.fake->live_clients(), 0);
  expect_gate(rig.status(), false, "speaker reference failed: system audio packet size read failed: server gone");
  // The next start replaces the finished thread's handle.
  rig.fake->clear_failure(LoopbackCall::NextPacketSize);
  // The fake's failure has to be cleared before this, or the new thread's first poll would fail as
  // well.
  ASSERT_TRUE(start_speaker_reference(reference));
  expect_gate(rig.status(), true, "speaker_reference_ready");
}

}  // namespace
}  // namespace hesk::meeting
