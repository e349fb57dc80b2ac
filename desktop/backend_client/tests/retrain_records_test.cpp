/*
 * Fixes the wire format of the retraining status, the batch confirmation answer and the batch
 * confirmation request. The two answers go through check_record_cases and may arrive as an object
 * or as an array of values in declared order. The request body is compared as exact text, since
 * key order and explicit nulls are part of what is checked.
 */
#include <gtest/gtest.h>

#include "desktop/backend_client/retrain.h"
#include "desktop/backend_client/tests/record_cases.h"

namespace hesk::backend_client {
namespace {

using testing::RecordCase;

TEST(RetrainStatus, NeedsAllSixMembers) {
  // Serves as the expected output for both accepted forms: the unknown `extra` key is dropped on
  // reading, and the array's values are matched to the keys by position.
  const std::string full =
      R"({"scheduled":true,"running":false,"started_at":10,"finished_at":20,"duration_ms":10,"success":true})";
  const RecordCase cases[] = {
      {"all six and one more",
       R"({"scheduled":true,"running":false,"started_at":10,"finished_at":20,)"
       R"("duration_ms":10,"success":true,"extra":[1]})",
       full},
      {"the array form", "[true,false,10,20,10,true]", full},
      {"without duration", R"({"scheduled":true,"running":false,"started_at":10,"finished_at":20,"success":true})",
       "error: missing field `duration_ms`"},
      {"started_at null",
       R"({"scheduled":true,"running":false,"started_at":null,"finished_at":20,"duration_ms":1,"success":true})",
       "error: started_at"},
      {"started_at negative",
       R"({"scheduled":true,"running":false,"started_at":-1,"finished_at":20,"duration_ms":1,"success":true})",
       "error: started_at"},
      {"a JSON error body", R"({"error":"boom"})", "error: missing field"},
  };
  testing::check_record_cases<RetrainStatus>(cases);
}

TEST(ConfirmBatchResponse, DefaultsTheLastTwo) {
  // An array may stop early only where the remaining members have defaults. `[2,["a","b"]]` leaves
  // the last two at 0 and false, and `[2,[],3]` sets the blocked count and leaves only
  // `server_owned` at false. A default covers absence, not null, and a repeated key is refused
  // instead of the last one winning.
  const RecordCase cases[] = {
      {"count and terms only", R"({"learned_count":1,"learned_terms":["John"]})",
       R"({"learned_count":1,"learned_terms":["John"],"blocked_count":0,"server_owned":false})"},
      {"the array form ending after the terms", R"([2,["a","b"]])",
       R"({"learned_count":2,"learned_terms":["a","b"],"blocked_count":0,"server_owned":false})"},
      {"the array form ending after the blocked count", R"([2,[],3])",
       R"({"learned_count":2,"learned_terms":[],"blocked_count":3,"server_owned":false})"},
      {"without terms", R"({"learned_count":1})", "error: missing field `learned_terms`"},
      {"a fractional count", R"({"learned_count":1.5,"learned_terms":[]})", "error: learned_count"},
      {"server_owned null", R"({"learned_count":1,"learned_terms":[],"server_owned":null})", "error: server_owned"},
      {"learned_count twice", R"({"learned_count":1,"learned_count":2,"learned_terms":[]})", "error: duplicate field"},
  };
  testing::check_record_cases<ConfirmBatchResponse>(cases);
}

TEST(ConfirmBatchBody, WritesNullForWhatIsMissing) {
  // Absent ids are written as null keys, not left out, and an empty batch still writes `items` as
  // an empty list.
  EXPECT_EQ(confirm_batch_body({}, std::nullopt, std::nullopt),
            R"({"items":[],"recording_id":null,"review_session_id":null})");
  // The same holds inside an item: the first has neither context nor tag and carries both keys as
  // null, while the second fills them.
  EXPECT_EQ(
      confirm_batch_body({{"jon", "John", std::nullopt, std::nullopt}, {"a", "b", "ctx", "name"}}, "rec-1", "rev-1"),
      R"({"items":[{"original":"jon","corrected":"John","context":null,"tag":null},)"
      R"({"original":"a","corrected":"b","context":"ctx","tag":"name"}],"recording_id":"rec-1",)"
      R"("review_session_id":"rev-1"})");
}

}  // namespace
}  // namespace hesk::backend_client
