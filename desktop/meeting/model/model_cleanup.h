#pragma once
// The reply of the model-folder clean-up: which whisper model files went and how much room that
// freed.

#include <cstdint>
#include <string>
#include <vector>

#include "support/json/record.h"

namespace hesk::meeting {

struct RemovedWhisperModelInfo {
  std::string name;              // file name without its folder
  std::uint64_t size_bytes = 0;  // 0 when the size could not be read

  bool operator==(const RemovedWhisperModelInfo&) const = default;

  static support::json::RecordDescriptor<RemovedWhisperModelInfo> describe();
};

struct WhisperModelCleanupResult {
  std::vector<RemovedWhisperModelInfo> removed;  // by name, ascending bytes
  std::uint64_t freed_bytes = 0;                 // held at the 64-bit maximum

  bool operator==(const WhisperModelCleanupResult&) const = default;

  static support::json::RecordDescriptor<WhisperModelCleanupResult> describe();
};

// The reply for the files deleted, in any order: sorted by name, sizes summed without wrapping.
WhisperModelCleanupResult whisper_model_cleanup_result(std::vector<RemovedWhisperModelInfo> removed);

// The command reply: compact.
std::string encode_whisper_model_cleanup_result(const WhisperModelCleanupResult& result);

}  // namespace hesk::meeting
