#include "desktop/meeting/model/track_output_paths.h"

#include <string>

#include "support/base/text.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

TrackOutputPaths track_output_paths(const fs::path& folder, std::string_view stem) {
  auto named = [&](std::string_view suffix) { return folder / (std::string(stem) + std::string(suffix)); };
  return TrackOutputPaths{named(".whisper"), named(".whisper.txt"), named(".whisper.json"), named(".transcript.txt"),
                          named(".transcript.json")};
}

TrackOutputPaths track_output_paths_for_wav(const fs::path& wav) {
  fs::path folder = wav.parent_path();
  if (folder.empty()) folder = ".";
  // The name up to its last dot, so a name that is only an extension (".wav") has an empty stem.
  const std::string name = wav.filename().string();
  std::string stem = name == "." || name == ".." ? std::string() : name.substr(0, name.rfind('.'));
  if (!support::is_valid_utf8(stem) || support::trim(stem).empty()) stem = "mic";
  return track_output_paths(folder, stem);
}

}  // namespace hesk::meeting
