#pragma once
// The dictation decode settings for a model path already looked up (none: nothing was found).
// The search returns only valid files, so the check of the file here catches a model that was
// replaced or cut short after it was found.

#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop/meeting/engine/models/local_whisper_decode.h"

namespace hesk::meeting::detail {

support::Result<LocalWhisperDecodeConfig> decode_config_for_model(std::optional<std::filesystem::path> model,
                                                                  const MeetingAsrSources& sources,
                                                                  std::string_view language);

}  // namespace hesk::meeting::detail
