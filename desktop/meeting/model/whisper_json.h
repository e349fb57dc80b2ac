#pragma once
// The part of the whisper command-line tool's full JSON output that meeting transcription reads:
// segments with their offsets, texts and token probabilities. The layout is the tool's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

struct WhisperJsonOffsets {
  std::uint64_t from = 0;  // ms from the start of the decoded audio
  std::uint64_t to = 0;

  bool operator==(const WhisperJsonOffsets&) const = default;

  static support::json::RecordDescriptor<WhisperJsonOffsets> describe();
};

struct WhisperJsonToken {
  std::string text;         // special tokens included
  std::optional<double> p;  // none when missing or null

  bool operator==(const WhisperJsonToken&) const = default;

  static support::json::RecordDescriptor<WhisperJsonToken> describe();
};

struct WhisperJsonSegment {
  std::optional<WhisperJsonOffsets> offsets;
  std::string text;  // as the tool wrote it, not trimmed
  // None when missing or null, which is not the same as an empty list.
  std::optional<std::vector<WhisperJsonToken>> tokens;

  bool operator==(const WhisperJsonSegment&) const = default;

  static support::json::RecordDescriptor<WhisperJsonSegment> describe();
};

struct WhisperJsonOutput {
  std::vector<WhisperJsonSegment> transcription;

  bool operator==(const WhisperJsonOutput&) const = default;

  static support::json::RecordDescriptor<WhisperJsonOutput> describe();
};

// The whole document, or the first fault: one JSON value only, every listed member of the right
// type, offsets non-negative integers. No partial list is ever given.
support::Result<WhisperJsonOutput> parse_whisper_json_output(std::string_view text);

}  // namespace hesk::meeting
