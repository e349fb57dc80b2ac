#pragma once
// A transcript text with the word that says where it came from.

#include <string>

namespace hesk::meeting {

struct SourcedTranscript {
  std::string source;  // "cached-final", "final", "cleaned", "raw" or "live"
  std::string text;    // trimmed

  bool operator==(const SourcedTranscript&) const = default;
};

}  // namespace hesk::meeting
