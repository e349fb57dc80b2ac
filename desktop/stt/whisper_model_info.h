#pragma once
// The local Hinglish whisper model file that dictation and meetings share, as the speech-model
// page reports it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/paths/folder_provider.h"

namespace hesk::stt {

// A whisper model file shorter than this is an interrupted or broken download.
inline constexpr std::uint64_t kWhisperModelCompleteBytes = 133'200'000;

struct LocalWhisperModelInfo {
  std::string path;              // the model's path as text (lossy)
  std::uint64_t size_bytes = 0;  // 0 when the file's metadata cannot be read
  bool complete = false;

  bool operator==(const LocalWhisperModelInfo&) const = default;
};

// A regular file itself (not a folder, not a symbolic link) of at least the complete size.
bool is_model_file_complete(const std::filesystem::path& path);

LocalWhisperModelInfo whisper_model_info(const core::FolderProvider& folders);

}  // namespace hesk::stt
