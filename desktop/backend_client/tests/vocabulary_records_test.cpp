/*
 * Checks how the backend's vocabulary records are read from JSON and written back. Each table
 * pairs an input with either the JSON expected after reading and writing it again or an "error:"
 * text, and check_record_cases runs the table for one record type. The rules are strict: numbers,
 * texts and flags are not converted into one another, and one bad element fails the whole record.
 */
#include "desktop/backend_client/vocabulary_records.h"

#include <gtest/gtest.h>

#include "desktop/backend_client/tests/record_cases.h"

namespace hesk::backend_client {
namespace {

using testing::RecordCase;

// The written form of the sample row, shared by several cases. It shows what writing settles: keys
// in a fixed order, the weight 2 as 2.0, and the three optional texts as null even when the input
// left them out.
constexpr const char* kRowOut =
    R"({"term":"gRPC","weight":2.0,"use_count":3,"last_used":1700000000000,"source":"manual","meaning":null,)"
    R"("term_type":null,"example_context":null})";

// A whole number is accepted for the real weight, but 3.0 and 3e0 are both refused for the integer
// use_count. Negative counts pass. An unknown key is skipped with all it contains, while a known
// key given twice is an error.
TEST(VocabRow, ReadsByTheStrictRules) {
  // In the array form values are matched by position. Five are enough, since the remaining three
  // are optional texts; with four, position 4 counted from zero, the source, is missing, and a
  // ninth has no field to go to. The number in the last_used case is 2 to the power 63, one more
  // than a signed 64-bit integer holds.
  const RecordCase cases[] = {
      {"the three texts absent",
       R"({"term":"gRPC","weight":2,"use_count":3,"last_used":1700000000000,"source":"manual"})", kRowOut},
      {"the three texts null",
       R"({"term":"gRPC","weight":2.0,"use_count":3,"last_used":1700000000000,"source":"manual","meaning":null,)"
       R"("term_type":null,"example_context":null})",
       kRowOut},
      {"every field, keys in another order, an extra key holding an object with an array",
       R"({"example_context":"call it over gRPC","source":"starred","extra":{"a":[1,{"b":null}]},"term":"gRPC",)"
       R"("weight":0.5,"use_count":-1,"last_used":0,"meaning":"a protocol","term_type":"acronym"})",
       R"({"term":"gRPC","weight":0.5,"use_count":-1,"last_used":0,"source":"starred","meaning":"a protocol",)"
       R"("term_type":"acronym","example_context":"call it over gRPC"})"},
      {"the array form of the first five values", R"(["gRPC",2,3,1700000000000,"manual"])", kRowOut},
      {"the array form of four values fails at position 4", R"(["gRPC",2,3,1700000000000])",
       "error: invalid length 4, expected struct VocabRow with 8 elements"},
      {"the array form of nine values", R"(["gRPC",2,3,1,"manual",null,null,null,"x"])", "error: invalid length 9"},
      {"a real use count", R"({"term":"a","weight":1,"use_count":3.0,"last_used":1,"source":"m"})",
       "error: invalid type: floating point `3.0`, expected i64"},
      {"a use count in a string", R"({"term":"a","weight":1,"use_count":"3","last_used":1,"source":"m"})",
       "error: invalid type: string"},
      {"an exponent is no integer", R"({"term":"a","weight":1,"use_count":3e0,"last_used":1,"source":"m"})",
       "error: use_count"},
      {"last_used null", R"({"term":"a","weight":1,"use_count":3,"last_used":null,"source":"m"})",
       "error: invalid type: null"},
      {"last_used one above the signed maximum",
       R"({"term":"a","weight":1,"use_count":3,"last_used":9223372036854775808,"source":"m"})", "error: last_used"},
      {"a weight in a string", R"({"term":"a","weight":"1","use_count":3,"last_used":1,"source":"m"})",
       "error: weight"},
      {"term given twice", R"({"term":"a","term":"b","weight":1,"use_count":3,"last_used":1,"source":"m"})",
       "error: duplicate field `term`"},
      {"a missing source", R"({"term":"a","weight":1,"use_count":3,"last_used":1})", "error: missing field `source`"},
      {"a meaning that is a number", R"({"term":"a","weight":1,"use_count":3,"last_used":1,"source":"m","meaning":4})",
       "error: meaning"},
      {"trailing text", R"({"term":"a","weight":1,"use_count":3,"last_used":1,"source":"m"} x)", "error: "},
      {"an empty body", "", "error: "},
  };
  testing::check_record_cases<VocabRow>(cases);
}

// Neither key has a default, so an empty vocabulary still has to state both its terms and its
// total.
TEST(VocabListResponse, ReadsTheWholeListOrNothing) {
  // The sample row is reused inside the list, so a change to how a row is written shows here as
  // well. In the last case the first term is good, yet the second, which lacks its weight, makes
  // the whole read fail.
  const RecordCase cases[] = {
      {"an empty vocabulary", R"({"terms":[],"total":0})", R"({"terms":[],"total":0})"},
      {"one term, written with every key",
       R"({"total":1,"terms":[{"term":"gRPC","weight":2,"use_count":3,"last_used":1700000000000,"source":"manual"}]})",
       std::string(R"({"terms":[)") + kRowOut + R"(],"total":1})"},
      {"without total", R"({"terms":[]})", "error: missing field `total`"},
      {"terms null", R"({"terms":null,"total":0})", "error: invalid type: null"},
      {"one bad term fails the list",
       R"({"terms":[{"term":"a","weight":1,"use_count":1,"last_used":1,"source":"m"},{"term":"b"}],"total":2})",
       "error: missing field `weight`"},
  };
  testing::check_record_cases<VocabListResponse>(cases);
}

// Only true and false count as flags. The text "true" and the number 1 are refused, each with an
// error that names the type found.
TEST(AliasesResponse, TakesOnlyTheLiteralsAsFlags) {
  const RecordCase cases[] = {
      {"one alias",
       R"({"aliases":[{"correct_form":"Tolvane","transcript_form":"tall vane","use_count":2,"active":false}]})",
       R"({"aliases":[{"correct_form":"Tolvane","transcript_form":"tall vane","use_count":2,"active":false}]})"},
      {"active as a string",
       R"({"aliases":[{"correct_form":"a","transcript_form":"b","use_count":2,"active":"true"}]})",
       "error: invalid type: string"},
      {"active as 1", R"({"aliases":[{"correct_form":"a","transcript_form":"b","use_count":2,"active":1}]})",
       "error: invalid type: integer `1`"},
      {"aliases missing", R"({})", "error: missing field `aliases`"},
  };
  testing::check_record_cases<AliasesResponse>(cases);
}

TEST(TermOutcomes, ReadFromObjectsAndArrays) {
  // All three fields are required, so unlike a vocabulary row the array form cannot be shortened:
  // two values fail, and three are assigned in order, giving sighting_count 2 and k 3.
  const RecordCase queued[] = {
      {"the array form", R"(["Tolvane",2,3])", R"({"term":"Tolvane","sighting_count":2,"k":3})"},
      {"the array form one short", R"(["Tolvane",2])",
       "error: invalid length 2, expected struct QueuedTermResponse with 3 elements"},
      {"k missing", R"({"term":"Tolvane","sighting_count":2})", "error: missing field `k`"},
  };
  testing::check_record_cases<QueuedTermResponse>(queued);
  // The count is an integer, so 4.5 is refused and not rounded.
  const RecordCase negative[] = {
      {"an object", R"({"term":"John","wrong_replacement":"Jon","correction_count":4})",
       R"({"term":"John","wrong_replacement":"Jon","correction_count":4})"},
      {"a fraction", R"({"term":"John","wrong_replacement":"Jon","correction_count":4.5})", "error: correction_count"},
  };
  testing::check_record_cases<NegativeTermResponse>(negative);
  // The recording must be present and must be a text. Leaving it out and giving null are both
  // errors, with different messages, whereas the optional texts of a vocabulary row accept either.
  const RecordCase ambiguous[] = {
      {"an object", R"({"original":"jon","corrected":"John","context":"hi jon","recording_id":"rec-1"})",
       R"({"original":"jon","corrected":"John","context":"hi jon","recording_id":"rec-1"})"},
      {"no recording", R"({"original":"jon","corrected":"John","context":"hi jon"})",
       "error: missing field `recording_id`"},
      {"a null recording", R"({"original":"jon","corrected":"John","context":"hi jon","recording_id":null})",
       "error: invalid type: null"},
  };
  testing::check_record_cases<AmbiguousTermResponse>(ambiguous);
}

}  // namespace
}  // namespace hesk::backend_client
