#include "core/paths/app_paths.h"

namespace hesk::core {

namespace {

// When even the temporary folder is unknown the working folder is the last resort: a relative
// path is better than none, since none of these calls may fail.
std::filesystem::path temp_or_here(const FolderProvider& folders) {
  if (auto temp = folders.temp()) return *temp;
  return std::filesystem::path(".");
}

}  // namespace

std::filesystem::path app_data_dir(const FolderProvider& folders) {
  std::filesystem::path base;
  if (auto local = folders.local_app_data()) {
    base = *local;
  } else if (auto profile = folders.profile()) {
    base = *profile / ".local/share";
  } else {
    base = temp_or_here(folders);
  }
  return base / "Glossmere";
}

std::filesystem::path logs_dir(const FolderProvider& folders) {
  std::filesystem::path base;
  if (auto local = folders.local_app_data()) {
    base = *local;
  } else {
    base = temp_or_here(folders);
  }
  return base / "Tolvane" / "logs";
}

std::filesystem::path hinglish_model_path(const FolderProvider& folders) {
  return app_data_dir(folders) / "models" / "ggml-oriserve-hinglish-fp16.bin";
}

}  // namespace hesk::core
