// The engine status record as the UI receives it, and the two capture labels it carries.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/meeting/model/engine_status.h"
#include "support/json/value.h"

namespace hesk::meeting {
namespace {

// Reads a golden file and strips its trailing newlines, so it can be compared with encoder output
// that ends without one. Binary mode keeps the other bytes as stored. A file that cannot be opened
// gives an empty string rather than an error.
std::string golden_text(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_MEETING_GOLDEN_DIR) + "/" + name, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(EngineStatus, IdleRecordWritesAllSixtyMembersInOrderWithNulls) {
  const std::string golden = golden_text("idle_engine_status.json");
  // An unreadable golden file shows up here as empty text, before the comparisons below could fail
  // in a more confusing way.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(support::json::encode(MeetingEngineStatus{}, support::json::Style::pretty), golden);
  // The event's compact text and the reply's value say the same.
  auto parsed = support::json::Value::parse(golden);
  ASSERT_TRUE(parsed);
  // Parsing both texts takes white space out of the comparison, so the pretty golden file can also
  // check the compact event text.
  auto compact = support::json::Value::parse(encode_engine_status(MeetingEngineStatus{}));
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, *parsed);
  EXPECT_EQ(engine_status_value(MeetingEngineStatus{}), *parsed);
}

TEST(EngineStatus, SetMembersAreWrittenInPlace) {
  MeetingEngineStatus status;
  status.session_id = "m-1";
  status.started_at_ms = 1700000000123;
  status.mic_duration_ms = 0;
  status.last_error = "mic failed";
  // Only four members are set, so the check on system_duration_ms at the end shows that an unset
  // neighbour stays null.
  auto value = engine_status_value(status);
  EXPECT_EQ(value["session_id"], support::json::Value("m-1"));
  EXPECT_EQ(value["started_at_ms"], support::json::Value(std::uint64_t{1700000000123}));
  EXPECT_EQ(value["mic_duration_ms"], support::json::Value(std::uint64_t{0})) << "0 is a duration, not null";
  EXPECT_EQ(value["last_error"], support::json::Value("mic failed"));
  EXPECT_TRUE(value["system_duration_ms"].is_null());
}

TEST(EngineStatus, GateReasonFollowsItsOrder) {
  struct Case {
    const char* name;
    CaptureLabelInputs inputs;
    const char* reason;
  };
  // The cases pin a priority: engine error, then stopped, then muted, then the running tracks,
  // then ready. For example, a muted engine that is not active reports stopped, while a muted
  // active one with its microphone running reports muted. A system capture error alone leaves the
  // reason at ready.
  const std::vector<Case> cases = {
      {"error beats both tracks recording",
       {.active = true, .mic_running = true, .system_running = true, .last_error_set = true},
       "mic_capture_error"},
      {"error while stopped", {.last_error_set = true}, "mic_capture_error"},
      {"stopped even with captures left", {.muted = true, .mic_running = true}, "meeting_engine_stopped"},
      {"muted while recording", {.active = true, .muted = true, .mic_running = true}, "mic_capture_muted"},
      {"active, nothing running yet", {.active = true}, "meeting_engine_ready"},
      {"system only", {.active = true, .system_running = true}, "system_audio_capture_recording"},
      {"microphone only", {.active = true, .mic_running = true}, "mic_capture_recording"},
      {"both", {.active = true, .mic_running = true, .system_running = true}, "mic_system_capture_recording"},
      {"a system error is not the engine's",
       {.active = true, .system_capture_error_set = true},
       "meeting_engine_ready"},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_gate_reason(c.inputs), c.reason) << c.name;
}

TEST(EngineStatus, SystemCaptureStatusFollowsItsOrder) {
  struct Case {
    const char* name;
    CaptureLabelInputs inputs;
    const char* label;
  };
  // Here the order is running, error, finalised track, active, idle. A running track hides its own
  // error, and an error hides a finalised track. The last case sets only the engine error, which
  // has no effect on this label.
  const std::vector<Case> cases = {
      {"running beats an error",
       {.active = true, .system_running = true, .system_capture_error_set = true},
       "recording"},
      {"error beats a finalised track",
       {.system_capture_error_set = true, .system_track_finalised = true},
       "unavailable"},
      {"finalised track", {.active = true, .system_track_finalised = true}, "stopped"},
      {"active, not started", {.active = true, .mic_running = true}, "not_started"},
      {"nothing", {.last_error_set = true}, "idle"},
  };
  for (const Case& c : cases) EXPECT_EQ(system_capture_status(c.inputs), c.label) << c.name;
}

}  // namespace
}  // namespace hesk::meeting
