/*
 * Ties each JSON key of the profile and latency records to a struct member and says whether the
 * key may be missing, so that one descriptor per record governs its conversion.
 */
#include "desktop/backend_client/profile_insights.h"

namespace hesk::backend_client {

support::json::RecordDescriptor<ProfileRunStats> ProfileRunStats::describe() {
  namespace json = support::json;
  using R = ProfileRunStats;
  // Both counts are required, while the last_run texts may be absent:
  // {"run_count":0,"skipped_count":0} is a complete record.
  return json::record("ProfileRunStats", json::field("run_count", &R::run_count),
                      json::field("skipped_count", &R::skipped_count), json::optional("last_run_at", &R::last_run_at),
                      json::optional("last_run_outcome", &R::last_run_outcome));
}

support::json::RecordDescriptor<KnowledgeBase> KnowledgeBase::describe() {
  namespace json = support::json;
  using R = KnowledgeBase;
  return json::record("KnowledgeBase", json::optional("background", &R::background),
                      json::defaulted("domains", &R::domains), json::defaulted("focus_areas", &R::focus_areas));
}

support::json::RecordDescriptor<BucketInsight> BucketInsight::describe() {
  namespace json = support::json;
  using R = BucketInsight;
  // A bucket without bucket_key or version is refused; without style or speech_patterns it gets
  // empty lists.
  return json::record("BucketInsight", json::field("bucket_key", &R::bucket_key), json::defaulted("style", &R::style),
                      json::defaulted("speech_patterns", &R::speech_patterns), json::field("version", &R::version),
                      json::optional("updated_at", &R::updated_at));
}

support::json::RecordDescriptor<ProfileInsights> ProfileInsights::describe() {
  namespace json = support::json;
  using R = ProfileInsights;
  // The knowledge key must be there, but {} is enough for it, since KnowledgeBase requires no key
  // of its own; a missing buckets key gives an empty list.
  return json::record("ProfileInsights", json::field("run_stats", &R::run_stats),
                      json::field("knowledge", &R::knowledge), json::defaulted("buckets", &R::buckets));
}

support::json::RecordDescriptor<ProblemSolveLatency> ProblemSolveLatency::describe() {
  namespace json = support::json;
  return json::record("ProblemSolveLatency", json::field("prompt", &ProblemSolveLatency::prompt),
                      json::field("model", &ProblemSolveLatency::model),
                      json::field("total", &ProblemSolveLatency::total));
}

}  // namespace hesk::backend_client
