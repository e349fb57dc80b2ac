// The telemetry patch on the wire (its JSON form, the request, a failure's log line) and the
// quick re-record rule of the last-finished-run slot.

#include "desktop/shell/events/telemetry_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log/testing/recording_sink.h"
#include "support/runtime/executor.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/refused_port.h"

namespace hesk::shell {
namespace {

using support::log::Level;

// A member is written when it has been set, whatever its value, so zero, false and empty text all
// go out. The finalize member is there in every case, even for a patch with nothing set.
TEST(TelemetryPatchJson, WritesOnlyWhatIsSetInTheDeclaredOrder) {
  struct Case {
    const char* name;
    TelemetryRunPatch patch;
    std::string json;
  };
  TelemetryRunPatch zeros;
  zeros.word_count = 0;
  zeros.success = false;
  TelemetryRunPatch nan;
  // JSON has no NaN or infinity. The key still goes out because the member is set, but its value
  // becomes null.
  nan.audio_seconds = std::numeric_limits<double>::quiet_NaN();
  TelemetryRunPatch infinite;
  infinite.audio_seconds = -std::numeric_limits<double>::infinity();
  // Members set out of their order in the struct's initialisation still go out in table order.
  TelemetryRunPatch spread;
  spread.protected_term_hit = true;
  spread.recording_id = "rec-1";
  spread.total_ms = -3;
  spread.audio_seconds = 2.5;
  // An empty text counts as set, so it appears as "" and is not left out.
  spread.edit_bucket = "";
  spread.finalize = true;
  const std::vector<Case> cases = {
      {"finalize alone", TelemetryRunPatch{}, R"({"finalize":false})"},
      {"zero and false are values", zeros, R"({"word_count":0,"success":false,"finalize":false})"},
      {"NaN", nan, R"({"audio_seconds":null,"finalize":false})"},
      {"infinity", infinite, R"({"audio_seconds":null,"finalize":false})"},
      {"order", spread,
       R"({"recording_id":"rec-1","audio_seconds":2.5,"total_ms":-3,"edit_bucket":"","protected_term_hit":true,)"
       R"("finalize":true})"},
      {"quick re-record", quick_rerecord_patch(), R"({"re_recorded_quickly":true,"finalize":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry_patch_json(c.patch), c.json) << c.name;
}

// Gives each test its own loopback server and a logger that records, so both the request and the
// log line can be checked.
class TelemetryPatchSend : public ::testing::Test {
 protected:
  backend_client::BackendEndpoint endpoint() const { return {server.url(), "tele-secret"}; }

  test_http::LoopbackServer server;
  support::log::testing::ScopedRecordingLogger logs;
};

TEST_F(TelemetryPatchSend, SpawnedPatchGoesOutAsJsonWithTheBearer) {
  server.reply("PATCH", "/v1/telemetry/runs/run-7", test_http::Reply::empty(204));
  support::Executor executor;
  TelemetryRunPatch patch;
  patch.success = true;
  spawn_patch_telemetry_run(executor, {}, endpoint(), "run-7", patch);
  executor.shutdown();  // lets the queued task finish

  // The executor has shut down, so the patch has been sent and this list is complete.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].body, R"({"success":true,"finalize":false})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tele-secret");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // A 2xx is success: nothing is logged.
  EXPECT_EQ(logs.sink().count(Level::Debug, "[telemetry]"), 0u);
}

// Sends on the test thread without an executor, so the log can be read as soon as the call
// returns. An error status is not passed on to the caller; it ends as one debug line.
TEST_F(TelemetryPatchSend, ErrorStatusGivesOnlyTheDebugLine) {
  server.reply("PATCH", "/v1/telemetry/runs/run-9", test_http::Reply::text("gone", 404));
  const support::http::HttpClient client(support::http::HttpServices{});
  send_telemetry_patch(client, endpoint(), "run-9", TelemetryRunPatch{});
  EXPECT_TRUE(logs.sink().contains(Level::Debug, "[telemetry] patch run-9: telemetry patch error: 404"));
  // Counts lines of every level, so a warning logged beside the debug line would fail here.
  EXPECT_EQ(logs.sink().events().size(), 1u);
}

TEST_F(TelemetryPatchSend, UnreachableBackendGivesTheTransportText) {
  const test_http::RefusedPort refused;
  const support::http::HttpClient client(support::http::HttpServices{});
  send_telemetry_patch(client, {refused.url(), "s"}, "run-1", TelemetryRunPatch{});
  // Only the start of the line is compared, because the rest is the transport's own text. The
  // wording "failed" sets this apart from "error", which goes with a status the backend did
  // answer.
  EXPECT_TRUE(logs.sink().contains(Level::Debug, "[telemetry] patch run-1: telemetry patch failed: "));
}

// The slot for the last finished run is process-wide, so it is emptied before and after each test.
class QuickRerecord : public ::testing::Test {
 protected:
  void SetUp() override { set_finished_run_for_tests(std::nullopt); }
  void TearDown() override { set_finished_run_for_tests(std::nullopt); }
};

// The window is open at its end: a start 29,999 ms after the finish still counts, one at 30,000 ms
// does not. A run whose flag is already set gives nothing, even 10 ms after it finished.
TEST_F(QuickRerecord, StartWithinTheWindowPatchesTheStoredRunOnce) {
  struct Case {
    const char* name;
    std::int64_t start_after_ms;
    bool flagged;
    bool patched;
  };
  const Case cases[] = {
      {"at the edge", 29'999, false, true},
      {"right after", 0, false, true},
      {"one past", 30'000, false, false},
      {"flag set", 10, true, false},
  };
  for (const auto& c : cases) {
    // Fills the slot anew for each case, since the take below empties it whether or not it returns
    // a run.
    set_finished_run_for_tests(FinishedRun{"run-q", 1'000'000, c.flagged});
    const auto run = take_quick_rerecord_run(1'000'000 + c.start_after_ms);
    EXPECT_EQ(run.has_value(), c.patched) << c.name;
    if (run) {
      EXPECT_EQ(*run, "run-q") << c.name;
    }
    // Taken out in every case: a second start finds nothing.
    EXPECT_EQ(take_quick_rerecord_run(1'000'000 + c.start_after_ms), std::nullopt) << c.name;
  }
}

TEST_F(QuickRerecord, EmptySlotGivesNothingAndTheLatestFinishWins) {
  EXPECT_EQ(take_quick_rerecord_run(5), std::nullopt);
  remember_finished_run("old", 100);
  remember_finished_run("new", 200);
  // At 300 both runs would still be within the window, so getting "new" shows that the second
  // finish replaced the first and not that the first had expired.
  EXPECT_EQ(take_quick_rerecord_run(300), "new");
}

}  // namespace
}  // namespace hesk::shell
