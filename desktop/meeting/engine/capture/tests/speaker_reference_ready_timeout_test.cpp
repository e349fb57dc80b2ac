// The speaker reference's start gives its thread 3 seconds (on the manual clock) to report
// ready; when it does not, the start fails and the thread is told to stop and joined before the
// start returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "desktop/meeting/engine/capture/speaker_reference.h"
#include "desktop/shell/events/voice_events.h"
#include "platform/audio/fake/fake_loopback.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

using namespace std::chrono_literals;

// A failure guard for real events (a thread reaching its wait, the start returning); never
// reached when the code works.
constexpr auto kRealEventGuard = std::chrono::seconds(30);

TEST(SpeakerReferenceReadyTimeout, StartGivesUpAtThreeSecondsAndJoinsTheStoppedThread) {
  shell::MeetingModeState mode;
  auto fake = std::make_shared<platform::fake::FakeLoopbackHost>(platform::float_mix_format(16000, 1));
  auto clock = std::make_shared<support::ManualClock>();
  std::atomic<bool> stop_received = false;
  // An opening that never finishes by itself: it ends only when the thread is told to stop, so
  // no ready answer can arrive before the start has given up.
  SpeakerReferenceOpener never_ready = [&](platform::LoopbackHost&,
                                           support::Receiver<Signal>& stop) -> support::Result<OpenLoopback> {
    stop_received = stop.recv().has_value();
    return std::unexpected(std::string("opening abandoned"));
  };
  SpeakerReference reference(mode.echo_gate, fake, clock, never_ready);

  auto started = std::async(std::launch::async, [&] { return start_speaker_reference(reference); });
  ASSERT_TRUE(clock->wait_for_waiters(1, kRealEventGuard));
  clock->advance(2999ms);
  // The ready wait is the only timer; it is still pending a millisecond before 3 seconds.
  EXPECT_EQ(clock->waiter_count(), 1u);
  EXPECT_FALSE(stop_received.load());
  clock->advance(1ms);

  ASSERT_EQ(started.wait_for(kRealEventGuard), std::future_status::ready);
  const support::Result<void> result = started.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "speaker reference did not become ready: timed out receiving from the channel");
  // The start returned only after the thread had its stop and ended: the thread's share of the
  // host is gone, leaving the test's and the reference's.
  EXPECT_TRUE(stop_received.load());
  EXPECT_EQ(fake.use_count(), 2);
  const shell::MeetingSttStatus status = shell::meeting_stt_status(mode);
  EXPECT_FALSE(status.echo_gate_active);
  EXPECT_FALSE(status.speaker_reference_available);
  EXPECT_EQ(status.last_gate_reason, "starting");
}

}  // namespace
}  // namespace hesk::meeting
