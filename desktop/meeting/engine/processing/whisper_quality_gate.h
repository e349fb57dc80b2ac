#pragma once
// Which segments of the whisper tool's JSON output are real speech: repeated runs, degenerate
// texts and short low-confidence segments are dropped and counted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/processing/asr_segment.h"

namespace hesk::meeting {

struct WhisperGateCounts {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t repetition_rejected = 0;
  std::uint64_t accepted_repetition_rejected = 0;

  bool operator==(const WhisperGateCounts&) const = default;
};

struct WhisperGateReport {
  // None when there is no usable JSON.
  std::optional<std::vector<AsrSegment>> segments;
  WhisperGateCounts counts;
};

// The gate with what it dropped; never fails.
WhisperGateReport run_whisper_quality_gate(const std::filesystem::path& json_path, std::uint64_t limit_ms,
                                           const MeetingWhisperConfig& config);

// The accepted segments, or none when the JSON is missing or unreadable.
std::optional<std::vector<AsrSegment>> apply_whisper_quality_gate(const std::filesystem::path& json_path,
                                                                  std::uint64_t limit_ms,
                                                                  const MeetingWhisperConfig& config);

// Two texts of at least four words each that share nearly all their words.
bool segments_are_near_duplicates(std::string_view a, std::string_view b);

// The list without its runs of three or more near-duplicate neighbours.
std::vector<AsrSegment> drop_repetition_runs(std::vector<AsrSegment> segments);

}  // namespace hesk::meeting
