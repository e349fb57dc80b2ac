/*
 * Reports where the local whisper model lies, its size and whether it is complete, judged by file
 * type and length without reading the content.
 */
#include "desktop/stt/whisper_model_info.h"

#include <system_error>

#include "core/paths/app_paths.h"
#include "support/base/text.h"

namespace hesk::stt {

bool is_model_file_complete(const std::filesystem::path& path) {
  std::error_code error;
  // Links are not followed here, so a link at this path counts as not complete.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return !error && size >= kWhisperModelCompleteBytes;
}

LocalWhisperModelInfo whisper_model_info(const core::FolderProvider& folders) {
  const std::filesystem::path path = core::hinglish_model_path(folders);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // A missing file gives size 0, not an error.
  return {support::from_utf8_lossy(path.native()), error ? 0 : static_cast<std::uint64_t>(size),
          is_model_file_complete(path)};
}

}  // namespace hesk::stt
