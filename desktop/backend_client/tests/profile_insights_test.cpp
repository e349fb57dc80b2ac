/*
 * Pins down which JSON bodies two backend records accept and, for the accepted ones, the exact
 * text they are written back as. Each test builds a table of bodies and hands it to
 * check_record_cases, which decodes every body and compares either the re-encoded record or a
 * fragment of the refusal.
 */
#include "desktop/backend_client/profile_insights.h"

#include <gtest/gtest.h>

#include "desktop/backend_client/tests/record_cases.h"

namespace hesk::backend_client {
namespace {

using testing::RecordCase;

TEST(ProfileInsights, ReadsDefaultsAndWritesEveryKey) {
  // Missing and null are kept apart. Leaving out `buckets`, `domains` or `style` gives an empty
  // list, but an explicit null for one of them is refused. The run texts are looser: `last_run_at`
  // is null in the first case and absent in the second, and both are written as null. `version`
  // has no default, and 2.0 is refused even though its value is whole.
  const RecordCase cases[] = {
      {"no buckets, an empty knowledge base, null and missing run texts",
       R"({"run_stats":{"run_count":3,"skipped_count":1,"last_run_at":null},"knowledge":{}})",
       R"({"run_stats":{"run_count":3,"skipped_count":1,"last_run_at":null,"last_run_outcome":null},)"
       R"("knowledge":{"background":null,"domains":[],"focus_areas":[]},"buckets":[]})"},
      {"a bucket without style",
       R"({"run_stats":{"run_count":0,"skipped_count":0},"knowledge":{"background":"dev"},)"
       R"("buckets":[{"bucket_key":"email","version":2,"speech_patterns":["um"]}]})",
       R"({"run_stats":{"run_count":0,"skipped_count":0,"last_run_at":null,"last_run_outcome":null},)"
       R"("knowledge":{"background":"dev","domains":[],"focus_areas":[]},"buckets":[{"bucket_key":"email",)"
       R"("style":[],"speech_patterns":["um"],"version":2,"updated_at":null}]})"},
      {"buckets null", R"({"run_stats":{"run_count":0,"skipped_count":0},"knowledge":{},"buckets":null})",
       "error: buckets"},
      {"domains null", R"({"run_stats":{"run_count":0,"skipped_count":0},"knowledge":{"domains":null}})",
       "error: domains"},
      {"a bucket without version",
       R"({"run_stats":{"run_count":0,"skipped_count":0},"knowledge":{},"buckets":[{"bucket_key":"a"}]})",
       "error: missing field `version`"},
      {"a real version",
       R"({"run_stats":{"run_count":0,"skipped_count":0},"knowledge":{},"buckets":[{"bucket_key":"a","version":2.0}]})",
       "error: version"},
      {"style null",
       R"({"run_stats":{"run_count":0,"skipped_count":0},"knowledge":{},"buckets":[{"bucket_key":"a","version":2,"style":null}]})",
       "error: style"},
      {"no knowledge", R"({"run_stats":{"run_count":0,"skipped_count":0}})", "error: missing field `knowledge`"},
      {"a run count null", R"({"run_stats":{"run_count":null,"skipped_count":0},"knowledge":{}})", "error: run_count"},
  };
  testing::check_record_cases<ProfileInsights>(cases);
}

TEST(ProblemSolveLatency, NeedsAllThree) {
  // The total is taken as sent and not worked out from the parts: 5 and 40 add up to 45, yet 50 is
  // kept, and a body without `total` is refused.
  const RecordCase cases[] = {
      {"all three", R"({"prompt":5,"model":40,"total":50})", R"({"prompt":5,"model":40,"total":50})"},
      {"total missing", R"({"prompt":5,"model":40})", "error: missing field `total`"},
  };
  testing::check_record_cases<ProblemSolveLatency>(cases);
}

}  // namespace
}  // namespace hesk::backend_client
