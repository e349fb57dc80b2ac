/*
 * Builds the clean-up reply from the list of deleted files and encodes it as JSON through the
 * record descriptors.
 */
#include "desktop/meeting/model/model_cleanup.h"

#include <algorithm>
#include <limits>

namespace hesk::meeting {

support::json::RecordDescriptor<RemovedWhisperModelInfo> RemovedWhisperModelInfo::describe() {
  namespace json = support::json;
  using R = RemovedWhisperModelInfo;
  // The quoted names are the member names in the JSON, so changing one changes the reply its
  // readers get.
  return json::record("RemovedWhisperModelInfo", json::field("name", &R::name),
                      json::field("size_bytes", &R::size_bytes));
}

support::json::RecordDescriptor<WhisperModelCleanupResult> WhisperModelCleanupResult::describe() {
  namespace json = support::json;
  using W = WhisperModelCleanupResult;
  return json::record("WhisperModelCleanupResult", json::field("removed", &W::removed),
                      json::field("freed_bytes", &W::freed_bytes));
}

// The list is taken by value, so sorting it leaves a caller's own copy alone, and it is moved into
// the result only after the sum has read it.
WhisperModelCleanupResult whisper_model_cleanup_result(std::vector<RemovedWhisperModelInfo> removed) {
  std::sort(removed.begin(), removed.end(),
            [](const RemovedWhisperModelInfo& a, const RemovedWhisperModelInfo& b) { return a.name < b.name; });
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t freed = 0;
  for (const RemovedWhisperModelInfo& file : removed) {
    // Comparing with the room left avoids an addition that could wrap. With 10 bytes of room, a
    // size of 25 sets the total to the maximum, where it then stays.
    freed = file.size_bytes > kMax - freed ? kMax : freed + file.size_bytes;
  }
  return WhisperModelCleanupResult{std::move(removed), freed};
}

std::string encode_whisper_model_cleanup_result(const WhisperModelCleanupResult& result) {
  return support::json::encode(result);
}

}  // namespace hesk::meeting
