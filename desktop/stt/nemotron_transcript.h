#pragma once
// What one Nemotron transcription gives back.

#include <cstdint>
#include <optional>
#include <string>

namespace hesk::stt {

struct NemotronTranscript {
  std::string text;                     // cleaned of surrounding blanks and a trailing language tag
  std::optional<std::string> language;  // as the engine reported it; none when it reported none
  std::uint64_t elapsed_ms = 0;         // from the start of the call, decoding and loading included

  bool operator==(const NemotronTranscript&) const = default;
};

}  // namespace hesk::stt
