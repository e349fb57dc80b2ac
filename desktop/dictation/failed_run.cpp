#include "desktop/dictation/failed_run.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "desktop/shell/saved_audio_retry.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

constexpr std::string_view kLogTarget = "hesk_desktop::dictation";

}  // namespace

bool keep_take_audio(const core::FolderProvider& folders, std::string_view audio_id, std::string_view wav) {
  auto path = shell::saved_audio_path(folders, audio_id);
  if (!path) {
    support::log::warn(kLogTarget, fmt::format("[retry] could not keep the failed take's audio: {}", path.error()));
    return false;
  }
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
  out.close();
  if (!out) {
    support::log::warn(kLogTarget, fmt::format("[retry] could not keep the failed take's audio at {}", path->string()));
    return false;
  }
  support::log::info(kLogTarget, fmt::format("[retry] kept the failed take's audio audio_id={}", audio_id));
  return true;
}

}  // namespace hesk::dictation
