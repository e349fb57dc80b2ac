// The desktop's rows as the real program answers a page's Refresh: the microphones taken off a
// real sound server while the program runs read as missing in the very answer to the probing
// snapshot, not one ask later.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/json/value.h"
#include "testing/dictation_road/dictation_road.h"
#include "testing/system_parts/skip.h"

namespace test_road {
namespace {

using support::json::Object;
using support::json::Value;

std::optional<bool> row(const Value& answer, const char* flag) {
  const Value* snapshot = answer.find("ok");
  if (!snapshot) return std::nullopt;
  return (*snapshot)[flag].as_bool();
}

TEST(DesktopRows, TheProbingSnapshotAnswersTheSoundServerAsItIsNow) {
  if (auto reason = DictationRoad::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  DictationRoad road{RoadOptions{}};
  auto prepared = road.prepare();
  ASSERT_TRUE(prepared) << prepared.error();
  auto up = road.start_program({}, polish_stream("meet ana at noon", {"Meet Ana at noon."}, "rows"));
  ASSERT_TRUE(up) << up.error();

  const Value before = road.invoke("get_snapshot", Object{{"probe", true}});
  EXPECT_EQ(row(before, "microphone_granted"), true) << before.dump();
  EXPECT_EQ(row(before, "accessibility_granted"), true) << before.dump();

  auto unplugged = road.unplug_microphones();
  ASSERT_TRUE(unplugged) << unplugged.error();
  const Value after = road.invoke("get_snapshot", Object{{"probe", true}});
  EXPECT_EQ(row(after, "microphone_granted"), false) << after.dump() << "\n" << road.log_text();
  EXPECT_EQ(row(after, "accessibility_granted"), true) << after.dump();
  EXPECT_TRUE(road.stop_program()) << road.log_text();
}

}  // namespace
}  // namespace test_road
