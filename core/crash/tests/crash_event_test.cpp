#include "core/crash/crash_event.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/crash/stack_capture.h"

namespace hesk::core {
namespace {

using support::json::Value;

TEST(CrashEvent, TimestampsAreUtcWithMilliseconds) {
  struct Case {
    long long millis;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1704200707089, "2024-01-02T13:05:07.089Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    support::WallTime time{std::chrono::milliseconds(c.millis)};
    EXPECT_EQ(rfc3339_millis(time), c.text) << c.millis;
  }
}

TEST(CrashEvent, AbsentPartsAreLeftOut) {
  CrashEvent event;
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.exceptions.push_back(CrashException{.type = "E"});
  Value json = crash_event_to_json(event);
  EXPECT_EQ(json.dump(support::json::Style::compact, support::json::Order::sorted),
            R"({"event_id":"0123456789abcdef0123456789abcdef","exception":{"values":[{"type":"E"}]},)"
            R"("level":"error","platform":"native","timestamp":"1970-01-01T00:00:00.000Z"})");
}

TEST(CrashEvent, NativeStackHasAddressedFrames) {
  std::vector<StackFrame> frames = capture_native_stack();
  ASSERT_FALSE(frames.empty());
  bool any_named = false;
  for (const StackFrame& frame : frames) {
    EXPECT_TRUE(frame.instruction_addr.has_value());
    any_named = any_named || (frame.function && !frame.function->empty());
  }
  EXPECT_TRUE(any_named);
}

}  // namespace
}  // namespace hesk::core
