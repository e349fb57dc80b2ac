/*
 * Checks the recorder in two ways. One test emits and reads on a single thread, comparing order,
 * payloads and counts; the other emits on a second thread while the test waits for a given
 * occurrence. Waits that should succeed later use a long bound, while those on events already
 * recorded use zero and so do not slow the test.
 */
#include "support/events/recording_app_events.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/spawn_thread.h"

namespace support {
namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr auto kGuard = std::chrono::seconds(10);

// Built member by member: g++ 12 misreads initializer lists of JSON members as uninitialized.
Value one_member(std::string_view key, Value v) {
  Value object;
  object[key] = std::move(v);
  return object;
}

TEST(RecordingAppEvents, KeepsEveryEventInOrderWithItsPayload) {
  RecordingAppEvents events;
  AppEvents& sink = events;
  sink.emit("app-state", one_member("state", "recording"));
  sink.emit("voice-token", one_member("token", "hel"));
  sink.emit("app-state", one_member("state", "idle"));

  const std::vector<RecordedEvent> expected = {
      {"app-state", one_member("state", "recording")},
      {"voice-token", one_member("token", "hel")},
      {"app-state", one_member("state", "idle")},
  };
  EXPECT_EQ(events.events(), expected);
  EXPECT_EQ(events.payloads("app-state"),
            (std::vector<Value>{one_member("state", "recording"), one_member("state", "idle")}));
  EXPECT_EQ(events.count("app-state"), 2u);
  EXPECT_EQ(events.count("voice-done"), 0u);
  events.clear();
  EXPECT_TRUE(events.events().empty());
}

TEST(RecordingAppEvents, WaitForFindsTheRequestedOccurrenceEmittedElsewhere) {
  RecordingAppEvents events;
  ThreadHandle emitter = spawn_thread("emitter", [&] {
    events.emit("voice-status", one_member("n", 1));
    events.emit("other", nullptr);
    events.emit("voice-status", one_member("n", 2));
  });
  // The wait may begin before, between or after the emits. In each case it passes over the first
  // "voice-status" and "other" and returns the payload with n 2.
  auto second = events.wait_for("voice-status", kGuard, 2);
  ASSERT_TRUE(emitter.join().has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, one_member("n", 2));
  // Waiting removes nothing from the record, so the first occurrence is still found after the
  // second was returned. With a zero bound only what is already there counts.
  auto first = events.wait_for("voice-status", 0ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, one_member("n", 1));
  // Only two events have this name and the emitter is joined, so a third cannot turn up.
  EXPECT_FALSE(events.wait_for("voice-status", 0ms, 3).has_value());
  EXPECT_FALSE(events.wait_for("never-sent", 0ms).has_value());
}

}  // namespace
}  // namespace support
