#pragma once
// The workspace server's profile of the user (run statistics, a small knowledge base, one style
// insight per bucket), and the latency record of a developer problem's solve answer. Lists with
// a default accept a missing key only: null in their place fails, as does a fraction in an
// integer. Written for the user interface with every key, an absent text as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json/record.h"

namespace hesk::backend_client {

struct ProfileRunStats {
  std::int64_t run_count = 0;
  std::int64_t skipped_count = 0;
  std::optional<std::string> last_run_at;
  std::optional<std::string> last_run_outcome;

  friend bool operator==(const ProfileRunStats&, const ProfileRunStats&) = default;
  static support::json::RecordDescriptor<ProfileRunStats> describe();
};

struct KnowledgeBase {
  std::optional<std::string> background;
  std::vector<std::string> domains;
  std::vector<std::string> focus_areas;

  friend bool operator==(const KnowledgeBase&, const KnowledgeBase&) = default;
  static support::json::RecordDescriptor<KnowledgeBase> describe();
};

struct BucketInsight {
  std::string bucket_key;
  std::vector<std::string> style;
  std::vector<std::string> speech_patterns;
  std::int64_t version = 0;
  std::optional<std::string> updated_at;

  friend bool operator==(const BucketInsight&, const BucketInsight&) = default;
  static support::json::RecordDescriptor<BucketInsight> describe();
};

struct ProfileInsights {
  ProfileRunStats run_stats;
  KnowledgeBase knowledge;
  std::vector<BucketInsight> buckets;

  friend bool operator==(const ProfileInsights&, const ProfileInsights&) = default;
  static support::json::RecordDescriptor<ProfileInsights> describe();
};

// Milliseconds of a developer problem's solve; only read.
struct ProblemSolveLatency {
  std::int64_t prompt = 0;
  std::int64_t model = 0;
  std::int64_t total = 0;

  friend bool operator==(const ProblemSolveLatency&, const ProblemSolveLatency&) = default;
  static support::json::RecordDescriptor<ProblemSolveLatency> describe();
};

}  // namespace hesk::backend_client
