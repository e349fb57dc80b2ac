#include "desktop/meeting/model/model_cleanup.h"

#include <algorithm>
#include <limits>

namespace hesk::meeting {

WhisperModelCleanupResult whisper_model_cleanup_result(std::vector<RemovedWhisperModelInfo> removed) {
  std::sort(removed.begin(), removed.end(),
            [](const RemovedWhisperModelInfo& a, const RemovedWhisperModelInfo& b) { return a.name < b.name; });
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t freed = 0;
  for (const RemovedWhisperModelInfo& file : removed) {
    freed = file.size_bytes > kMax - freed ? kMax : freed + file.size_bytes;
  }
  return WhisperModelCleanupResult{std::move(removed), freed};
}

std::string encode_whisper_model_cleanup_result(const WhisperModelCleanupResult& result) {
  return support::json::encode(result);
}

}  // namespace hesk::meeting
