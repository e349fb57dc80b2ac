// What a run leaves with the backend besides its answer, as the fake backend received it: the
// telemetry patch of a delivered or failed run, the trace of the final insert, and the mark on a
// failed run that the user recorded again at once.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "desktop/shell/state/dictation_states.h"
#include "support/json/value.h"
#include "testing/dictation_harness/dictation_harness.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;
using backend_client::testing::FakeRequest;
using support::json::Value;
using testing::DictationHarness;
using testing::kPolished;

void dictate(DictationHarness& h, std::chrono::milliseconds length = 1000ms, bool with_run_id = true) {
  h.press();
  if (!with_run_id) *h.states->state<shell::RecordingSessionState>()->current_id.lock() = std::nullopt;
  h.clock->advance(1s);
  h.play_tone(length);
  h.release();
  h.settle();
}

std::string last_run_id(const DictationHarness& h) {
  return h.states->state<shell::RecordingSessionState>()->previous_id.lock()->value_or("");
}

// Waits, bounded in real time, until a request on `path` satisfies `wanted`; they are sent from
// detached tasks that may end after the take.
std::optional<FakeRequest> wait_for(DictationHarness& h, std::string_view method, const std::string& path,
                                    const std::function<bool(const FakeRequest&)>& wanted) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    for (const auto& request : testing::requests_to(*h.fake_backend, method, path)) {
      if (wanted(request)) return request;
    }
    std::this_thread::yield();
  }
  return std::nullopt;
}

bool finalizes(const FakeRequest& request, bool value) {
  auto body = Value::parse(request.body);
  return body && (*body)["finalize"].as_bool() == value;
}

TEST(RunTelemetry, ADeliveredRunPatchesItsTelemetryAndSendsItsPasteTrace) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  dictate(h, 2000ms);
  const std::string run_id = last_run_id(h);
  auto patch = wait_for(h, "PATCH", "/v1/telemetry/runs/" + run_id, [](const FakeRequest& r) {
    return finalizes(r, false) && r.body.find("\"success\"") != std::string::npos;
  });
  ASSERT_TRUE(patch);
  auto body = Value::parse(patch->body);
  ASSERT_TRUE(body) << patch->body;
  const Value& b = *body;
  EXPECT_EQ(b["recording_id"].as_string(), "rec-1");
  EXPECT_EQ(b["mode"].as_string(), "normal_voice");
  EXPECT_EQ(b["platform"].as_string(), "linux");
  EXPECT_EQ(b["target_app"].as_string(), std::string(testing::kTargetExe));
  // 2 s of 16 kHz mono 16-bit audio and its 44-byte header: 64,044 bytes.
  EXPECT_EQ(b["audio_seconds"].as_double(), 2.001375);
  EXPECT_EQ(b["success"].as_bool(), true);
  EXPECT_EQ(b["used_clipboard_fallback"].as_bool(), false);
  EXPECT_EQ(b["transcribe_ms"].as_double(), 12.0);
  EXPECT_EQ(b["polish_ms"].as_double(), 50.0);
  EXPECT_EQ(b["total_ms"].as_double(), 69.0);
  EXPECT_EQ(b["word_count"].as_double(), 3.0);
  EXPECT_EQ(b["has_currency"].as_bool(), false) << "the euro sign is not one of the currency marks";
  EXPECT_EQ(b["has_numbers"].as_bool(), false);

  auto trace = wait_for(h, "POST", "/v1/observability/dictation/rec-1/trace", [](const FakeRequest&) { return true; });
  ASSERT_TRUE(trace);
  auto sent = Value::parse(trace->body);
  ASSERT_TRUE(sent) << trace->body;
  const Value& json = (*sent)["dictation_trace_json"];
  EXPECT_EQ(json["summary"]["paste_success"].as_bool(), true) << trace->body;
  EXPECT_EQ(json["summary"]["output_status"].as_string(), "pasted") << trace->body;
  const Value& stage = json["stages"][0];
  EXPECT_EQ(stage["stage"].as_string(), "desktop.final_insert") << trace->body;
  EXPECT_EQ(stage["metadata"]["output_pasted"].as_bool(), true) << trace->body;
  EXPECT_EQ(stage["metadata"]["superseded"].as_bool(), false) << trace->body;
  EXPECT_EQ(h.typed_text(), kPolished);
}

TEST(RunTelemetry, AFailedRunPatchesOnlyItsFailure) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  h.fake_backend->use_polish_script("no_done");
  dictate(h);
  auto patch = wait_for(h, "PATCH", "/v1/telemetry/runs/" + last_run_id(h),
                        [](const FakeRequest& r) { return finalizes(r, true); });
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->body, "{\"success\":false,\"finalize\":true}");
}

TEST(RunTelemetry, ARunWithoutRunIdPatchesNothingButSendsItsTrace) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  dictate(h, 1000ms, false);
  ASSERT_TRUE(wait_for(h, "POST", "/v1/observability/dictation/rec-1/trace", [](const FakeRequest&) { return true; }));
  // The take's start is still reported (under its session id, before it was cleared); nothing
  // of the run's outcome is.
  for (const auto& request : h.fake_backend->received()) {
    if (request.method != "PATCH") continue;
    EXPECT_EQ(request.body.find("\"success\""), std::string::npos) << request.path << " " << request.body;
  }
}

// A take started within 30 s of a failed run tells the backend that run was recorded again.
TEST(RunTelemetry, AFailedRunRecordedAgainWithinThirtySecondsIsMarked) {
  struct Case {
    std::chrono::milliseconds gap;
    bool marked;
  };
  const Case cases[] = {{29'999ms, true}, {30'000ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap.count());
    DictationHarness h;
    ASSERT_TRUE(h.fake_backend->ok());
    h.fake_backend->use_polish_script("no_done");
    dictate(h);
    const std::string failed_run = last_run_id(h);
    // The failed take settled one second of tone after its start; the gap counts from its end.
    h.clock->advance(c.gap);
    h.press();
    const std::string next_run = h.states->state<shell::RecordingSessionState>()->current_id.lock()->value_or("");
    // The new take's own start patch is sent after the mark would have been.
    ASSERT_TRUE(wait_for(h, "PATCH", "/v1/telemetry/runs/" + next_run, [](const FakeRequest&) { return true; }));
    const auto marked = [](const FakeRequest& r) {
      return r.body == "{\"re_recorded_quickly\":true,\"finalize\":true}";
    };
    if (c.marked) {
      EXPECT_TRUE(wait_for(h, "PATCH", "/v1/telemetry/runs/" + failed_run, marked));
    } else {
      for (const auto& request : testing::requests_to(*h.fake_backend, "PATCH", "/v1/telemetry/runs/" + failed_run)) {
        EXPECT_FALSE(marked(request)) << request.body;
      }
    }
    h.release();
    h.settle();
  }
}

}  // namespace
}  // namespace hesk::dictation
