/*
 * Checks how the backend's edit records are read from JSON, which fields may be left out, and
 * which forms are refused. Most tests are a table of rows handed to check_record_cases with the
 * record type as template argument. A row holds a name, the input, and either the record written
 * back as JSON or a text that begins with "error: ". Since the expected JSON spells out the
 * defaults, a changed default fails here. The remaining checks look at the decoded struct itself.
 */
#include "desktop/backend_client/edit_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "desktop/backend_client/tests/record_cases.h"

namespace hesk::backend_client {
namespace {

using testing::RecordCase;

// The verdict with its two required fields given and the other thirteen at their defaults. Several
// inputs below must all come out as this text, which shows that a null id and an absent one are
// the same.
constexpr const char* kMinimalVerdict =
    R"({"class":"stt_error","reason":"misheard","pending_id":null,"review_session_id":null,"learned":false,)"
    R"("notify":false,"promoted_count":0,"is_repeat":false,"promoted_terms":[],"learned_emails":[],)"
    R"("queued_terms":[],"ambiguous_terms":[],"negative_terms":[],"review_candidates":[],"changes":[]})";

// Absent optional fields take their defaults, but null does not stand for a default in `learned`
// or `changes`. The array form is stricter than the object form: pending_id may be missing from an
// object, yet an array must reach its place. So two values fail with "invalid length 2", while a
// third value of null is enough and the rest is filled in. One bad element in a nested list
// refuses the whole verdict.
TEST(ClassifyEditResponse, ReadsDefaultsAndRefusesBadForms) {
  const RecordCase cases[] = {
      {"only class and reason", R"({"class":"stt_error","reason":"misheard"})", kMinimalVerdict},
      {"a null pending id is an absent one", R"({"class":"stt_error","reason":"misheard","pending_id":null})",
       kMinimalVerdict},
      {"a null review session id is none", R"({"class":"stt_error","reason":"misheard","review_session_id":null})",
       kMinimalVerdict},
      {"learned null", R"({"class":"x","reason":"y","learned":null})", "error: learned"},
      {"changes null", R"({"class":"x","reason":"y","changes":null})", "error: changes"},
      {"a negative count", R"({"class":"x","reason":"y","promoted_count":-1})", "error: promoted_count"},
      {"a fractional count", R"({"class":"x","reason":"y","promoted_count":2.5})", "error: promoted_count"},
      {"the array form without pending id fails at position 2", R"(["stt_error","misheard"])",
       "error: invalid length 2, expected struct ClassifyEditResponse with 15 elements"},
      {"the array form with a null pending id", R"(["stt_error","misheard",null])", kMinimalVerdict},
      {"class twice", R"({"class":"a","class":"b","reason":"y"})", "error: duplicate field `class`"},
      {"no reason", R"({"class":"a"})", "error: missing field `reason`"},
      {"a bad queued term fails the whole verdict", R"({"class":"a","reason":"b","queued_terms":[{"term":"t","k":2}]})",
       "error: missing field `sighting_count`"},
      {"a bad ambiguous term", R"({"class":"a","reason":"b","ambiguous_terms":[["x","y","z"]]})",
       "error: invalid length 3"},
      {"a bad negative term",
       R"({"class":"a","reason":"b","negative_terms":[{"term":"t","wrong_replacement":1,"correction_count":1}]})",
       "error: wrong_replacement"},
      {"a bad change", R"({"class":"a","reason":"b","changes":[{"original":"x","corrected":"y"}]})",
       "error: missing field `reason`"},
      {"a review candidate without learnable",
       R"({"class":"a","reason":"b","review_candidates":[{"original":"x","corrected":"y","term_type":"brand","tag":"t"}]})",
       "error: missing field `learnable`"},
  };
  testing::check_record_cases<ClassifyEditResponse>(cases);

  // 18446744073709551615 is the largest unsigned 64-bit value, so a reader that went through a
  // signed integer or a double would fail or lose digits here.
  auto max = support::json::decode<ClassifyEditResponse>(
      R"({"class":"x","reason":"y","promoted_count":18446744073709551615,"queued_terms":[["t",2,3]]})");
  ASSERT_TRUE(max) << max.error().text();
  // Compared as a number, not as text, so the full range must survive in the field itself.
  EXPECT_EQ(max->promoted_count, std::numeric_limits<std::uint64_t>::max());
  // The queued term came in array form as ["t",2,3]. The difference is 3 - 2 = 1 only if
  // sighting_count is read before k; swapped places would not give 1.
  EXPECT_EQ(max->queued_terms.at(0).k - max->queued_terms.at(0).sighting_count, 1);
}

// A class name counts when it is wholly lower case or wholly upper case. Mixed case such as
// "Stt_Error" is not matched and falls back to Correction, as an empty text does, so the
// comparison must not become a general case-insensitive one.
TEST(ClassifyEditResponse, TellsTheTwoErrorClassesApart) {
  struct Case {
    const char* text;
    EditClass expected;
  };
  const Case cases[] = {
      {"stt_error", EditClass::SttError},       {"STT_ERROR", EditClass::SttError},
      {"Stt_Error", EditClass::Correction},     {"polish_error", EditClass::PolishError},
      {"POLISH_ERROR", EditClass::PolishError}, {"polish_Error", EditClass::Correction},
      {"correction", EditClass::Correction},    {"", EditClass::Correction},
  };
  for (const Case& c : cases) {
    // The verdict is built directly, without JSON, so this tests classified() apart from the
    // reader.
    ClassifyEditResponse verdict;
    verdict.edit_class = c.text;
    EXPECT_EQ(verdict.classified(), c.expected) << c.text;
  }
}

// The three texts are required; the learning fields fall back to false, 0.0 and null. An integer
// confidence is accepted and written back as a fraction, 1 becoming 1.0. A null should_learn is an
// error, not false.
TEST(AnalyzedChangeResponse, DefaultsTheLearningFields) {
  const RecordCase cases[] = {
      {"only the three texts", R"({"original":"a","corrected":"b","reason":"c"})",
       R"({"original":"a","corrected":"b","reason":"c","should_learn":false,"confidence":0.0,"skip_reason":null})"},
      {"an integer confidence", R"({"original":"a","corrected":"b","reason":"c","confidence":1,"skip_reason":"rare"})",
       R"({"original":"a","corrected":"b","reason":"c","should_learn":false,"confidence":1.0,"skip_reason":"rare"})"},
      {"should_learn null", R"({"original":"a","corrected":"b","reason":"c","should_learn":null})",
       "error: should_learn"},
  };
  testing::check_record_cases<AnalyzedChangeResponse>(cases);
}

// A missing context is written back as null, whereas a missing learnable is refused and not taken
// as false.
TEST(ReviewCandidateResponse, NeedsLearnableButNotContext) {
  const RecordCase cases[] = {
      {"without context", R"({"original":"a","corrected":"b","term_type":"brand","learnable":true,"tag":"t"})",
       R"({"original":"a","corrected":"b","term_type":"brand","learnable":true,"tag":"t","context":null})"},
      {"without learnable", R"({"original":"a","corrected":"b","term_type":"brand","tag":"t"})",
       "error: missing field `learnable`"},
  };
  testing::check_record_cases<ReviewCandidateResponse>(cases);
}

// A missing recording_id becomes an explicit null in the output. The total has to be sent even
// when the list of edits is empty; it is not derived from the list's length.
TEST(PendingEditsResponse, ReadsEditsWithOrWithoutARecording) {
  const RecordCase cases[] = {
      {"an edit without recording",
       R"({"edits":[{"id":"pe-1","ai_output":"Jon","user_kept":"John","timestamp_ms":5}],"total":1})",
       R"({"edits":[{"id":"pe-1","recording_id":null,"ai_output":"Jon","user_kept":"John","timestamp_ms":5}],"total":1})"},
      {"an edit without time", R"({"edits":[{"id":"pe-1","ai_output":"Jon","user_kept":"John"}],"total":1})",
       "error: missing field `timestamp_ms`"},
      {"without total", R"({"edits":[]})", "error: missing field `total`"},
  };
  testing::check_record_cases<PendingEditsResponse>(cases);
}

// A bare null, with white space around it, means that there is no session. An empty object or an
// empty body does not mean that and is an error. Unlike a pending edit, a session must name its
// recording, while its two lists may be absent and then read as empty.
TEST(NextEditReviewSession, IsNullOrASession) {
  const RecordCase cases[] = {
      {"null with white space", " null \n", "null"},
      {"a session without lists",
       R"({"id":"rev-1","recording_id":"rec-1","ai_output":"a","user_kept":"b","created_at_ms":7})",
       R"({"id":"rev-1","recording_id":"rec-1","ai_output":"a","user_kept":"b","review_candidates":[],)"
       R"("detected_changes":[],"created_at_ms":7})"},
      {"an empty object", "{}", "error: missing field `id`"},
      {"a session without a recording", R"({"id":"rev-1","ai_output":"a","user_kept":"b","created_at_ms":7})",
       "error: missing field `recording_id`"},
      {"a session with a bad change",
       R"({"id":"r","recording_id":"x","ai_output":"a","user_kept":"b","created_at_ms":7,"detected_changes":[{}]})",
       "error: missing field `original`"},
      {"an empty body", "", "error: "},
  };
  testing::check_record_cases<NextEditReviewSession>(cases);
}

}  // namespace
}  // namespace hesk::backend_client
