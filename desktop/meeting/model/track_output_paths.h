#pragma once
// The files one transcribed track produces beside its audio, all named after one stem: the WAV's
// name without its extension, or "meeting" for the transcript of the whole meeting.

#include <filesystem>
#include <string_view>

namespace hesk::meeting {

struct TrackOutputPaths {
  std::filesystem::path whisper_prefix;   // "{stem}.whisper": the whisper tool adds its own extensions
  std::filesystem::path whisper_txt;      // "{stem}.whisper.txt"
  std::filesystem::path whisper_json;     // "{stem}.whisper.json"
  std::filesystem::path transcript_txt;   // "{stem}.transcript.txt"
  std::filesystem::path transcript_json;  // "{stem}.transcript.json"

  bool operator==(const TrackOutputPaths&) const = default;
};

// The five paths in `folder`; touches no file.
TrackOutputPaths track_output_paths(const std::filesystem::path& folder, std::string_view stem);

// The paths beside a WAV: its folder (else "."), and its name up to the last dot as the stem,
// untrimmed, unless that is empty, not UTF-8 or only white space: then "mic".
TrackOutputPaths track_output_paths_for_wav(const std::filesystem::path& wav);

}  // namespace hesk::meeting
