/*
 * Checks how the failed-run answer and the recording history are read from JSON and written back.
 * Each case pairs an input with either the exact JSON written after reading it or a text starting
 * with "error: " for input that must be refused, and check_record_cases runs the whole table for
 * one record type.
 */
#include <gtest/gtest.h>

#include <vector>

#include "desktop/backend_client/history.h"
#include "desktop/backend_client/tests/record_cases.h"
#include "desktop/backend_client/voice_runs.h"

namespace hesk::backend_client {
namespace {

using testing::RecordCase;

TEST(LatestFailedVoiceRunResponse, ReadsARunOrNone) {
  // The fields shared by several inputs, without braces so that a case can add its own. It leaves
  // out target_app and error_code, which must then be written as null, and the output follows the
  // record's key order, not the input's.
  const std::string run_fields = R"("run_id":"run-1","mode":"dictation","status":"failed","retryable":true,)"
                                 R"("owned_by_tolvane":false,"attempt_count":2,"updated_at_ms":99)";
  const RecordCase cases[] = {
      {"run null", R"({"run":null})", R"({"run":null})"},
      {"an empty object", "{}", R"({"run":null})"},
      {"audio id null, no target, a message",
       "{\"run\":{" + run_fields + R"(,"audio_id":null,"error_message":"stream ended"}})",
       R"({"run":{"run_id":"run-1","audio_id":null,"mode":"dictation","target_app":null,"status":"failed",)"
       R"("error_code":null,"error_message":"stream ended","retryable":true,"owned_by_tolvane":false,)"
       R"("attempt_count":2,"updated_at_ms":99}})"},
      {"retryable as a string",
       R"({"run":{"run_id":"r","mode":"m","status":"s","retryable":"true","owned_by_tolvane":false,"attempt_count":2,"updated_at_ms":1}})",
       "error: retryable"},
      {"a fractional attempt count",
       R"({"run":{"run_id":"r","mode":"m","status":"s","retryable":true,"owned_by_tolvane":false,"attempt_count":2.5,"updated_at_ms":1}})",
       "error: attempt_count"},
      {"no status",
       R"({"run":{"run_id":"r","mode":"m","retryable":true,"owned_by_tolvane":false,"attempt_count":2,"updated_at_ms":1}})",
       "error: missing field `status`"},
      {"not JSON", "<html>", "error: "},
  };
  // Wrong types are refused, not converted: the text "true" is no flag and 2.5 is no count. An
  // absent run, however, reads like a null one.
  testing::check_record_cases<LatestFailedVoiceRunResponse>(cases);
}

TEST(RecordingHistory, ReadsEntriesAndWritesAllSeventeenKeys) {
  // Leaves out recording_seconds, which is also required, so that each case can give its own: 12
  // is accepted and written as 12.0.
  const std::string required = R"("id":"rec-1","timestamp_ms":5,"transcript":"t","polished":"p","word_count":1,)"
                               R"("model_used":"m","edit_count":0,"source":"dictation")";
  const RecordCase cases[] = {
      {"whole seconds read as a real and absent texts written as null",
       "[{" + required + R"(,"recording_seconds":12,"confidence":null}])",
       R"([{"id":"rec-1","timestamp_ms":5,"transcript":"t","polished":"p","final_text":null,"word_count":1,)"
       R"("recording_seconds":12.0,"model_used":"m","confidence":null,"transcribe_ms":null,"embed_ms":null,)"
       R"("polish_ms":null,"target_app":null,"edit_count":0,"source":"dictation","audio_id":null,)"
       R"("enriched_transcript":null}])"},
      {"an empty history", "[]", "[]"},
      {"a fractional transcribe time", "[{" + required + R"(,"recording_seconds":1.5,"transcribe_ms":12.5}])",
       "error: transcribe_ms"},
      {"one bad entry fails the whole list", "[{" + required + R"(,"recording_seconds":1},{"id":"rec-2"}])",
       "error: missing field"},
      {"an object in place of the list", "{" + required + R"(,"recording_seconds":1})", "error: invalid type: map"},
  };
  // The list is the root of the document. In the transcribe time case 1.5 seconds are fine but
  // 12.5 ms are not, so just the millisecond field may cause the error.
  testing::check_record_cases<std::vector<Recording>>(cases);
}

}  // namespace
}  // namespace hesk::backend_client
